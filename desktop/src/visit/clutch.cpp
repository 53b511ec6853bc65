/*
 * Stores eggs as files in one private folder and finds them again without an index. The file name
 * carries the device id, the sequence and a tag of the wallet key, and the file's header carries
 * the device id and sequence again with the expiry. Listing, delivery, pruning and saving each
 * scan the folder afresh, and that scan also wipes temporary files and files of an impossible
 * size. Deletion goes by file names alone and reads no header.
 */
#include "visit/clutch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/private_files.hpp"
#include "base/text.hpp"

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

// Hashed in front of the wallet key, so the tag differs from a plain hash of the key. With another
// label, the files already stored would no longer match their wallet.
constexpr std::string_view kTagLabel = "orva/egg-key-tag/v1";
constexpr std::size_t kDeviceHexDigits = 32;
// The largest 64-bit number, 18446744073709551615, has exactly 20 digits, so each sequence fits.
constexpr std::size_t kSequenceDigits = 20;
constexpr std::size_t kTagHexDigits = 16;

/// The device id, sequence and key tag a file name carries; none for a name of another form.
struct NameParts {
    core::DeviceId device_id{};
    std::uint64_t sequence = 0;
    std::optional<EggKeyTag> tag;
};

// Capital letters are refused, in line with hex_lower, which writes the names; an id thus has a
// single accepted spelling.
std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
    // Two digits make one byte: "a7" gives 10 << 4 | 7 = 167. An odd or different length is
    // refused before any digit is read.
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (!hi || !lo) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    }
    return out;
}

std::string sequence_text(std::uint64_t sequence) {
    char digits[kSequenceDigits + 1];
    // Padded with zeros to the fixed width the parser expects, so one device's names sort by
    // sequence as text: 9 comes before 10.
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
    return digits;
}

/// "<device>-<sequence>" and an optional "-<tag>", then ".crumb".
std::optional<NameParts> parse_crumb_name(std::string_view name) {
    constexpr std::string_view suffix = ".crumb";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    // 32 + 1 + 20 = 53 characters without a tag, and 53 + 1 + 16 = 70 with one; no other length
    // passes. The fixed positions read below rely on this.
    constexpr std::size_t base = kDeviceHexDigits + 1 + kSequenceDigits;
    if (name.size() != base && name.size() != base + 1 + kTagHexDigits) return std::nullopt;
    NameParts parts;
    auto device = parse_hex<16>(name.substr(0, kDeviceHexDigits));
    if (!device || name[kDeviceHexDigits] != '-') return std::nullopt;
    parts.device_id = *device;
    auto digits = name.substr(kDeviceHexDigits + 1, kSequenceDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Twenty nines pass the digit test but do not fit into 64 bits. from_chars reports that, and
    // the name is refused.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts.sequence);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (name.size() > base) {
        if (name[base] != '-') return std::nullopt;
        auto tag = parse_hex<8>(name.substr(base + 1));
        if (!tag) return std::nullopt;
        parts.tag = *tag;
    }
    return parts;
}

enum class HeaderRead { Read, Unavailable };

/// Reads exactly the first 40 bytes, retrying interrupted reads.
HeaderRead read_header(const fs::path& path, std::array<std::uint8_t, kCrumbHeaderBytes>& header) {
    // O_NOFOLLOW refuses a symbolic link even if one took the file's place after the scan looked
    // at it. O_CLOEXEC keeps the descriptor from programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return HeaderRead::Unavailable;
    std::size_t got = 0;
    while (got < header.size()) {
        // read may return fewer bytes than asked, so it goes on from where it stopped. Zero means
        // the file ended early, and the header then counts as unavailable.
        ssize_t n = ::read(fd, header.data() + got, header.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == header.size() ? HeaderRead::Read : HeaderRead::Unavailable;
}

/// The listing, and the bytes held by egg files that could not be read this time (still on the
/// disk, so they count against the limit).
struct Listing {
    std::vector<ClutchEntry> entries;
    std::uint64_t skipped_bytes = 0;
};

Listing scan(const Clutch& clutch) {
    Listing listing;
    std::error_code ec;
    fs::directory_iterator it(clutch.folder, ec), end;
    // The error code forms do not throw for a file system error: a folder that cannot be opened
    // gives an empty listing, and an error on the way ends it with what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        std::error_code entry_ec;
        // symlink_status looks at the entry itself, so a link to a regular file is skipped too.
        auto status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) continue;
        auto extension = path.extension().string();
        // A save that was cut short leaves such a file. Since every scan wipes them, no scan may
        // run between the write and the rename of a save; save_crumb scans before it writes.
        if (extension == ".tmp") {
            wipe_file(path);
            continue;
        }
        if (extension != ".crumb") continue;
        auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        if (size < kMinCrumbBytes || size > kMaxCrumbBytes) {
            wipe_file(path);
            continue;
        }
        std::array<std::uint8_t, kCrumbHeaderBytes> header{};
        // Not wiped, as the file may be readable next time.
        if (read_header(path, header) != HeaderRead::Read) {
            listing.skipped_bytes += size;
            continue;
        }
        ClutchEntry entry;
        entry.path = path;
        // The header holds the device id in bytes 0 to 15, the sequence in 16 to 23 and the expiry
        // in 32 to 39.
        std::copy_n(header.begin(), 16, entry.device_id.begin());
        entry.sequence = core::get_u64(header.data() + 16);
        entry.expires = core::get_u64(header.data() + 32);
        entry.size = size;
        auto parts = parse_crumb_name(path.filename().string());
        // The header decides what the entry is. A name that disagrees with it lends no tag: the
        // egg is still listed and pruned, but crumbs_to_deliver passes over it.
        if (parts && parts->device_id == entry.device_id && parts->sequence == entry.sequence)
            entry.key_tag = parts->tag;
        listing.entries.push_back(std::move(entry));
    }
    // Earliest expiry first, compared as signed numbers just as prune_crumbs does, so a value of
    // 2^63 or more counts as negative and leads. Device id and sequence settle ties, which keeps
    // the order independent of the folder's.
    std::sort(listing.entries.begin(), listing.entries.end(), [](const ClutchEntry& a, const ClutchEntry& b) {
        return std::tuple(static_cast<std::int64_t>(a.expires), a.device_id, a.sequence) <
               std::tuple(static_cast<std::int64_t>(b.expires), b.device_id, b.sequence);
    });
    return listing;
}

}  // namespace

// The first 8 bytes of SHA-256 over the label and the key. A hash this short can be shared by two
// keys, so a match sorts files by wallet but proves nothing about them.
EggKeyTag egg_key_tag(const core::PublicKey32& wallet_key) {
    core::Bytes input = core::to_bytes(kTagLabel);
    input.insert(input.end(), wallet_key.begin(), wallet_key.end());
    auto digest = core::sha256(input);
    EggKeyTag tag{};
    std::copy_n(digest.begin(), tag.size(), tag.begin());
    return tag;
}

core::Result<Clutch> clutch_folder() {
    auto data = app_data_folder();
    if (!data) return core::fail(core::CoreError::rejected("no data folder is known"));
    // The outer folder has to exist before "crumbs" can be made inside it.
    ORVA_TRY(make_private_folder(*data));
    auto folder = *data / "crumbs";
    ORVA_TRY(make_private_folder(folder));
    return Clutch{folder};
}

std::string crumb_file_name(const core::DeviceId& device_id, std::uint64_t sequence, const EggKeyTag& tag) {
    return core::hex_lower(device_id) + "-" + sequence_text(sequence) + "-" + core::hex_lower(tag) + ".crumb";
}

// No value means the egg was saved; a text is the reason it was not. The size is tested first
// because the id and sequence are read straight from the egg.
std::optional<std::string> save_crumb(const Clutch& clutch, core::ByteView egg, const core::PublicKey32& wallet_key) {
    if (egg.size() < kMinCrumbBytes || egg.size() > kMaxCrumbBytes) return "not a crumb";
    core::DeviceId device_id{};
    std::copy_n(egg.begin(), 16, device_id.begin());
    auto name = crumb_file_name(device_id, core::get_u64(egg.data() + 16), egg_key_tag(wallet_key));

    auto listing = scan(clutch);
    // An egg already stored under the same name counts along with the new one, since both are on
    // the disk until the rename. A total exactly at the limit is accepted.
    std::uint64_t in_use = listing.skipped_bytes;
    for (const auto& entry : listing.entries) in_use += entry.size;
    if (in_use + egg.size() > kClutchLimitBytes) return "crumb storage is full";

    auto target = clutch.folder / name;
    auto sibling = target;
    sibling += ".tmp";
    // The egg is written beside its target and flushed before the rename, which replaces the
    // target in one step within the folder. A failure thus leaves an earlier egg of that name
    // whole, and only the sibling is wiped.
    if (!write_private_file(sibling, egg, FileFlush::Yes) || std::rename(sibling.c_str(), target.c_str()) != 0) {
        wipe_file(sibling);
        return "could not save the crumb";
    }
    return std::nullopt;
}

std::vector<ClutchEntry> list_crumbs(const Clutch& clutch) { return scan(clutch).entries; }

std::vector<ClutchEntry> crumbs_to_deliver(const Clutch& clutch, const core::PublicKey32& wallet_key,
                                           const core::DeviceId& current) {
    auto tag = egg_key_tag(wallet_key);
    std::vector<ClutchEntry> out;
    for (auto& entry : scan(clutch).entries) {
        // An entry without a tag never equals one, so it is left out, as are the eggs of the
        // current device.
        if (entry.key_tag == tag && entry.device_id != current) out.push_back(std::move(entry));
    }
    // The scan orders by expiry; sorting again puts each device's eggs together in rising
    // sequence.
    std::sort(out.begin(), out.end(), [](const ClutchEntry& a, const ClutchEntry& b) {
        return std::tie(a.device_id, a.sequence) < std::tie(b.device_id, b.sequence);
    });
    return out;
}

std::size_t prune_crumbs(const Clutch& clutch, std::uint64_t now) {
    std::size_t wiped = 0;
    for (const auto& entry : scan(clutch).entries) {
        // An egg expires at the very second it names: with `now` at 100, one marked 100 goes and
        // one marked 101 stays.
        if (static_cast<std::int64_t>(entry.expires) > static_cast<std::int64_t>(now)) continue;
        wipe_file(entry.path);
        ++wiped;
    }
    return wiped;
}

std::error_code delete_crumb(const Clutch& clutch, const core::DeviceId& device_id, std::uint64_t sequence) {
    // This answer stands when no name matches, and also when the folder cannot be opened.
    std::error_code result = std::make_error_code(std::errc::no_such_file_or_directory);
    bool found = false;
    std::error_code ec;
    fs::directory_iterator it(clutch.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto parts = parse_crumb_name(it->path().filename().string());
        // The tag is not compared and the loop goes on after a match, because one egg may be
        // stored both with and without a tag, or under different tags.
        if (!parts || parts->device_id != device_id || parts->sequence != sequence) continue;
        auto wiped = wipe_file(it->path());
        // The first match sets the result and later ones change it only by failing, so a success
        // cannot hide an earlier error.
        if (!found || wiped) result = wiped;
        found = true;
    }
    return result;
}

}  // namespace orva::desktop
