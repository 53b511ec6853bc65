#include "share/protected_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_ops.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

using namespace orva::core;

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

Key32 key_of(std::uint8_t seed) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 37 + i * 101);
    return key;
}

std::string code_text(const Key32& key) { return std::string(encode_protected_code(key).view()); }

}  // namespace

TEST(ProtectedCode, EncodesAsThirteenGroupsOfFour) {
    Key32 ones;
    for (std::size_t i = 0; i < ones.size(); ++i) ones[i] = 0xFF;
    EXPECT_EQ(code_text(Key32{}), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
    EXPECT_EQ(code_text(ones), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG");
    for (std::uint8_t seed = 0; seed < 40; ++seed) {
        const std::string code = code_text(key_of(seed));
        ASSERT_EQ(code.size(), 64u);
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (i % 5 == 4)
                EXPECT_EQ(code[i], '-');
            else
                EXPECT_NE(kAlphabet.find(code[i]), std::string_view::npos);
        }
        EXPECT_TRUE(code.back() == '0' || code.back() == 'G');
        auto back = decode_protected_code(code);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == key_of(seed));
    }
}

TEST(ProtectedCode, ReadsCodesAsPeopleTypeThem) {
    // Bits 0x00 0x44 0x32 ... read five at a time: the first symbols are 0, 1, 2, 3.
    Key32 key;
    key[1] = 0x44;
    key[2] = 0x32;
    const std::string code = code_text(key);
    ASSERT_EQ(code.substr(0, 4), "0123");
    std::string lower;
    for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string no_dashes, spaced, lines, typos;
    for (char c : code) {
        if (c != '-') no_dashes += c;
        spaced += c == '-' ? ' ' : c;
        lines += c == '-' ? std::string("\r\n") : std::string(1, c);
    }
    typos = "OI2" + code.substr(3);
    const std::string with_nbsp = "\xC2\xA0" + code + " \xE2\x80\x83";
    const std::string lowercase_l = "0l23" + code.substr(4);
    for (const std::string& typed :
         {lower, no_dashes, spaced, lines, typos, with_nbsp, lowercase_l, "--" + code + "--"}) {
        SCOPED_TRACE(typed);
        auto back = decode_protected_code(typed);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == key);
    }
}

TEST(ProtectedCode, RefusesWhatIsNotACode) {
    const std::string code = code_text(key_of(3));
    std::string last_one = code;
    last_one.back() = '1';  // a low bit set in the last symbol
    std::string with_u = code;
    with_u[0] = 'U';
    const std::string cases[] = {
        "",
        with_u,
        last_one,
        code.substr(0, 63),  // one symbol too few
        code + "0",          // one symbol too many
        code.substr(0, 10) + "_" + code.substr(10),
        code.substr(0, 10) + "\xC3\xA9" + code.substr(10),  // a non-ASCII letter
        code.substr(0, 10) + "\xFF" + code.substr(10),      // not UTF-8
        "----",
    };
    for (const auto& text : cases) EXPECT_FALSE(decode_protected_code(text).has_value()) << text;
}

TEST(ProtectedFile, MakesAndOpensWithItsCode) {
    const Bytes content = to_bytes("the minutes of the meeting");
    auto made = make_protected_file("minutes.txt", 1'700'000'000, content);
    ASSERT_TRUE(made.has_value());
    auto opened = open_protected_file(made->code.view(), made->package, 1'900'000'000);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->meta.name, "minutes.txt");
    EXPECT_EQ(opened->meta.created, 1'700'000'000u);
    EXPECT_EQ(opened->meta.expires, 0u);
    EXPECT_EQ(opened->meta.flags, 0);
    EXPECT_EQ(to_plain(opened->content), content);

    auto other = make_protected_file("other.txt", 0, content);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->code.view(), made->code.view());
    const auto wrong = CoreError::rejected("this code does not open this file (wrong code, or the file was changed)");
    EXPECT_EQ(open_protected_file(other->code.view(), made->package, 0).error(), wrong);
    Bytes changed = made->package;
    changed.back() ^= 1;
    EXPECT_EQ(open_protected_file(made->code.view(), changed, 0).error(), wrong);
    EXPECT_EQ(open_protected_file("", made->package, 0).error(), CoreError::rejected("that is not a Orva code"));
    EXPECT_EQ(open_protected_file("ABCD", made->package, 0).error(), CoreError::rejected("that is not a Orva code"));
}

TEST(ProtectedFile, AnExpiryNotLaterThanNowIsRefused) {
    const Key32 key = key_of(9);
    const Bytes content = to_bytes("x");
    auto package = seal_share_package(key, ShareMeta{.name = "x", .size = 1, .expires = 500}, content,
                                      kProtectedShareLimit);
    ASSERT_TRUE(package.has_value());
    EXPECT_TRUE(open_protected_package(key, *package, 499).has_value());
    EXPECT_EQ(open_protected_package(key, *package, 500).error(), ShareError::Damaged);
    EXPECT_FALSE(open_protected_file(code_text(key), *package, 501).has_value());
}

TEST(ProtectedFile, SixtyFourMegabytesAtMost) {
    Bytes content(kProtectedShareLimit + 1, 0x5A);
    EXPECT_EQ(make_protected_file("big.bin", 0, content).error(),
              CoreError::rejected("the file is too big to send as a protected file (64 MB at most)"));
    content.pop_back();
    auto made = make_protected_file("big.bin", 0, content);
    ASSERT_TRUE(made.has_value());
    auto opened = open_protected_file(made->code.view(), made->package, 0);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->content.size(), kProtectedShareLimit);
    EXPECT_EQ(make_protected_file("a/b", 0, to_bytes("x")).error(),
              CoreError::rejected("the file name cannot be shared"));
}

TEST(ProtectedFileName, SafeNameWithinTwoHundredFiftyFiveBytes) {
    const std::string three_byte(100, 'x');
    std::string euro_stem;
    for (int i = 0; i < 90; ++i) euro_stem += "\xE2\x82\xAC";  // 270 bytes of three-byte characters
    struct Case {
        std::string name;
        std::string saved;
    };
    const Case cases[] = {
        {"../photo.jpg", "photo.jpg.orvapkg"},
        {"...", "file.orvapkg"},
        {"report\xE2\x80\xAE"
         "fdp.exe",
         "report_fdp.exe.orvapkg"},
        {std::string(300, 'a'), std::string(247, 'a') + ".orvapkg"},
        // 82 whole characters are 246 bytes; the 83rd would end at byte 249.
        {euro_stem, euro_stem.substr(0, 246) + ".orvapkg"},
    };
    for (const auto& c : cases) {
        const std::string saved = protected_file_name(c.name);
        EXPECT_EQ(saved, c.saved);
        EXPECT_LE(saved.size(), 255u);
        EXPECT_TRUE(is_valid_utf8(saved));
    }
}

TEST(SaveProtectedFile, TakesTheNextFreeNameAndNeverReplacesAFile) {
    orva::test::TempDir dir;
    const Bytes first = to_bytes("first"), second = to_bytes("second"), third = to_bytes("third");
    ASSERT_TRUE(posix_file_ops().write_file(dir.path() / "photo.jpg (2).orvapkg", to_bytes("theirs"), Sync::No));

    auto a = save_protected_file(dir.path(), "photo.jpg", first);
    auto b = save_protected_file(dir.path(), "photo.jpg", second);
    auto c = save_protected_file(dir.path(), "photo.jpg", third);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->filename(), "photo.jpg.orvapkg");
    EXPECT_EQ(b->filename(), "photo.jpg (3).orvapkg");
    EXPECT_EQ(c->filename(), "photo.jpg (4).orvapkg");
    EXPECT_EQ(*posix_file_ops().read_file(*b).value(), second);
    EXPECT_EQ(*posix_file_ops().read_file(dir.path() / "photo.jpg (2).orvapkg").value(), to_bytes("theirs"));
}

TEST(SaveProtectedFile, NumberedLongNamesStayWithinTheLimit) {
    orva::test::TempDir dir;
    const std::string name(300, 'n');
    auto a = save_protected_file(dir.path(), name, to_bytes("1"));
    auto b = save_protected_file(dir.path(), name, to_bytes("2"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->filename().string().size(), 255u);
    EXPECT_EQ(b->filename().string(), std::string(255 - 12, 'n') + " (2).orvapkg");
}

TEST(SaveProtectedFile, ALinkInTheWayIsNotWrittenThrough) {
    orva::test::TempDir dir;
    const auto target = dir.path() / "elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (dir.path() / "a.orvapkg").c_str()), 0);
    auto saved = save_protected_file(dir.path(), "a", to_bytes("x"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->filename(), "a (2).orvapkg");
    EXPECT_EQ(posix_file_ops().kind(target).value(), FileKind::Missing);
}

TEST(SaveProtectedFile, AMissingFolderIsAnError) {
    orva::test::TempDir dir;
    auto saved = save_protected_file(dir.path() / "gone", "a", to_bytes("x"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().is_io());
}

TEST(SaveProtectedFile, WritersAtTheSameTimeEachGetTheirOwnName) {
    orva::test::TempDir dir;
    constexpr int kWriters = 8;
    std::vector<Result<std::filesystem::path>> saved(kWriters);
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                saved[i] = save_protected_file(dir.path(), "same", to_bytes(std::to_string(i)));
            });
        }
    }
    std::set<std::filesystem::path> names;
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(saved[i].has_value());
        names.insert(*saved[i]);
        EXPECT_EQ(*posix_file_ops().read_file(*saved[i]).value(), to_bytes(std::to_string(i)));
    }
    EXPECT_EQ(names.size(), std::size_t{kWriters});
}
