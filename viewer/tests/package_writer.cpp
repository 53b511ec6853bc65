// Writes share packages sealed by the program's own code into a folder, with a list of what the
// viewer module must make of each ("cases.json"), for the module's test under node.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/file_ops.hpp"
#include "base/json_string.hpp"
#include "share/protected_file.hpp"
#include "share/share_package.hpp"

using namespace orva::core;

namespace {

constexpr std::size_t MiB = 1'048'576;

/// The content of `n` bytes the test recomputes on its side.
Bytes pattern(std::size_t n) {
    Bytes bytes(n);
    // 31 * i repeats after 256 bytes, so the term with i >> 20 is what tells one MiB from the
    // next: byte 0 is 3 and byte 1048576 is 10. Segments in the wrong order would show.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20) * 7 + 3);
    return bytes;
}

// The same seed gives the same key, and another seed below 256 gives another one. Seed 1 starts
// with the bytes 54 and 83.
Key32 key_of(int seed) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 53 + i * 29 + 1);
    return key;
}

std::string link_text(const Key32& key) { return base64url_encode(key.view()); }

struct Case {
    std::string what;
    std::string mode;  // "link" or "file"
    std::string key;   // the link's key text or the typed code
    Bytes package;
    double now;  // NaN: no clock
    // What open_share or open_file has to return: 0 opened, 1 unusable key text, 2 package
    // refused, 3 expired.
    int expect;
    ShareMeta meta;  // what must come out when expect is 0
    std::string id;  // the share id of a link's key
};

// JSON has no NaN, so a missing clock is written as null. The cast drops fractions, which the
// times used here do not have.
std::string number(double v) { return std::isnan(v) ? "null" : std::to_string(static_cast<long long>(v)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Later cases copy earlier ones by position, links from the front and files from the end, so
    // inserting or reordering entries changes what the copies test.
    std::vector<Case> cases;
    const double nan = std::nan("");
    const std::uint64_t created = 1'800'000'000;

    auto link_meta = [&](std::string name, std::size_t size, std::uint8_t flags, std::uint64_t expires) {
        return ShareMeta{.name = std::move(name), .size = size, .created = created, .expires = expires, .flags = flags};
    };
    // The caller picks the sealing limit, so that a package too large for a link can still be
    // made. A failure to seal aborts, as no case expects it.
    auto add_link = [&](std::string what, int seed, ShareMeta meta, std::uint64_t limit, double now, int expect) {
        const Key32 key = key_of(seed);
        auto package = seal_share_package(key, meta, pattern(meta.size), limit);
        if (!package) std::abort();
        cases.push_back({std::move(what), "link", link_text(key), std::move(*package), now, expect, std::move(meta),
                         share_id(key)});
    };

    // Around every segment boundary, up to the link limit.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB, 2 * MiB + 1, std::size_t{kLinkShareLimit}}) {
        // Size 0 has no file segment, MiB fills exactly one, and MiB + 1 puts a single byte into a
        // second.
        add_link("link of " + std::to_string(size) + " bytes", static_cast<int>(size % 97),
                 link_meta("f.bin", size, 2, created + 120), kLinkShareLimit, static_cast<double>(created + 60), 0);
    }
    add_link("view only", 1, link_meta("clip.mp4", 10, 1, created + 120), kLinkShareLimit, created + 1.0, 0);
    add_link("name that JSON must escape", 2,
             link_meta("\"q\" \xE2\x80\xA8 \xE2\x80\xA9 \xC3\xBC\xC3\xB1\xC3\xAF.txt", 4, 3, created + 120),
             kLinkShareLimit, created + 1.0, 0);
    add_link("over the link limit", 3, link_meta("big.bin", kLinkShareLimit + 1, 2, created + 120),
             kProtectedShareLimit, created + 1.0, 2);
    // Expiry is reached as soon as now equals expires, hence 3 here and 0 one second earlier in
    // the next case.
    add_link("expires now", 4, link_meta("a.txt", 3, 2, created + 120), kLinkShareLimit, created + 120.0, 3);
    add_link("one second before", 5, link_meta("a.txt", 3, 2, created + 120), kLinkShareLimit, created + 119.0, 0);
    // An expiry of 0 ends a link even at time 1; without a clock, as in the next case, the check
    // is skipped.
    add_link("no expiry counts as passed", 6, link_meta("a.txt", 3, 2, 0), kLinkShareLimit, 1.0, 3);
    add_link("no clock, no expiry check", 7, link_meta("a.txt", 3, 2, 0), kLinkShareLimit, nan, 0);

    {
        Case damaged = cases[4];  // MiB + 1 bytes: three segments
        damaged.what = "flipped byte in the last segment";
        // The last byte belongs to the third segment's tag, so a whole MiB of the file is already
        // decrypted when the package is refused.
        damaged.package.back() ^= 0x20;
        damaged.expect = 2;
        cases.push_back(damaged);
        Case cut = cases[4];
        cut.what = "last segment missing";
        // 21 bytes are the whole last segment: 4 of length, 1 of content and 16 of tag. The header
        // still counts three segments.
        cut.package.resize(cut.package.size() - 21);
        cut.expect = 2;
        cases.push_back(cut);
        Case longer = cases[1];
        longer.what = "one byte appended";
        longer.package.push_back(0);
        longer.expect = 2;
        cases.push_back(longer);
        Case wrong = cases[1];
        wrong.what = "the key of another link";
        // This is well-formed key text, so the refusal comes from the first segment's tag and
        // gives 2, not 1.
        wrong.key = link_text(key_of(90));
        wrong.expect = 2;
        cases.push_back(wrong);
        Case with_hashes = cases[1];
        with_hashes.what = "leading # characters";
        with_hashes.key = "##" + with_hashes.key;
        cases.push_back(with_hashes);
        Case short_key = cases[1];
        short_key.what = "key cut to 42 characters";
        short_key.key.pop_back();
        short_key.expect = 1;
        cases.push_back(short_key);
        Case extra_bits = cases[1];
        extra_bits.what = "last key character with bits beyond the key";
        // The last character carries 4 key bits and 2 that must be zero. B ends in the bits 01 and
        // C in 10, so both break the rule; the choice makes sure that the character changes.
        extra_bits.key.back() = extra_bits.key.back() == 'B' ? 'C' : 'B';
        extra_bits.expect = 1;
        cases.push_back(extra_bits);
        Case standard = cases[1];
        standard.what = "standard base64 characters";
        standard.key[5] = '+';
        standard.expect = 1;
        cases.push_back(standard);
    }

    // Protected files.
    auto add_file = [&](std::string what, int seed, std::size_t size, std::uint64_t expires, double now, int expect) {
        const Key32 key = key_of(seed);
        ShareMeta meta{
            .name = "notes " + std::to_string(size) + ".txt", .size = size, .created = created, .expires = expires};
        auto package = seal_share_package(key, meta, pattern(size), kProtectedShareLimit);
        if (!package) std::abort();
        cases.push_back({std::move(what), "file", std::string(encode_protected_code(key).view()), std::move(*package),
                         now, expect, std::move(meta), ""});
    };
    // Without an expiry a protected file still opens long after its creation, where a link would
    // give 3.
    add_file("protected file", 10, 5, 0, 4e9, 0);
    add_file("protected file over the link limit", 11, kLinkShareLimit + 1, 0, created, 0);
    add_file("protected file of 64 MiB", 12, kProtectedShareLimit, 0, created, 0);
    add_file("protected file with an expiry in the future", 13, 5, created + 10, created + 9.0, 0);
    add_file("protected file with an expiry now", 14, 5, created + 10, created + 10.0, 3);
    add_file("protected file with an expiry, no clock", 15, 5, created + 10, nan, 0);
    {
        // The first of the six files above is 6 from the end. Pushing a case moves it one further,
        // hence 7 for the next copy and 9 after three.
        Case typed = cases[cases.size() - 6];
        typed.what = "code in lower case with blanks";
        // code_key ignores case and skips dashes and blanks, so this text still gives the same
        // key.
        for (char& c : typed.key) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        cases.push_back(typed);
        Case with_u = cases[cases.size() - 7];
        with_u.what = "code with a U";
        with_u.key[0] = 'U';
        with_u.expect = 1;
        cases.push_back(with_u);
        Case empty = with_u;
        empty.what = "empty code";
        empty.key = "";
        cases.push_back(empty);
        Case wrong = cases[cases.size() - 9];
        wrong.what = "code of another file";
        wrong.key = std::string(encode_protected_code(key_of(91)).view());
        wrong.expect = 2;
        cases.push_back(wrong);
        // No key is passed in here, so the code has to be taken from the result.
        auto made = make_protected_file("made.txt", created, pattern(100));
        if (!made) std::abort();
        cases.push_back({"made protected file", "file", std::string(made->code.view()), made->package, 4e9, 0,
                         ShareMeta{.name = "made.txt", .size = 100, .created = created}, ""});
    }

    std::string list = "[\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string file = std::to_string(i) + ".pkg";
        // Packages are written before the list, so a failed write ends the run without a new list.
        if (!write_file_atomic(folder / file, c.package)) return 1;
        list += "{\"what\":" + json_quote(c.what) + ",\"mode\":\"" + c.mode + "\",\"key\":" + json_quote(c.key) +
                ",\"package\":\"" + file + "\",\"now\":" + number(c.now) + ",\"expect\":" + std::to_string(c.expect) +
                ",\"name\":" + json_quote(c.meta.name) + ",\"size\":" + std::to_string(c.meta.size) +
                ",\"created\":" + std::to_string(c.meta.created) + ",\"expires\":" + std::to_string(c.meta.expires) +
                ",\"flags\":" + std::to_string(c.meta.flags) + ",\"id\":\"" + c.id + "\"}" +
                (i + 1 == cases.size() ? "" : ",") + "\n";
    }
    list += "]\n";
    return write_file_atomic(folder / "cases.json", to_bytes(list)) ? 0 : 1;
}
