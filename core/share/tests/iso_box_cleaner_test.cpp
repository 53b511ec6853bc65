/*
 * Builds MP4-like files from boxes, cleans them with clean_iso_bmff and compares the result with
 * an expected file. A box that is dropped becomes a "free" box of the same size with zeroed
 * content, and header times become 0, so nothing behind them shifts. Further tests cover the ways
 * a box can state its size, input that must be refused, the big-endian reader read_be_uint, and
 * very deep nesting.
 */
#include "share/iso_box_cleaner.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/iso_fixtures.hpp"
#include "base/bytes.hpp"
#include "share/iso_boxes.hpp"

using namespace orva::core;
using namespace std::string_view_literals;
using orva::test::box;
using orva::test::freed;
using orva::test::from_hex;
using orva::test::full_box;
using orva::test::join;
using orva::test::xmp_uuid_box;

namespace {

const Bytes kFtyp = box("ftyp", to_bytes("isom\0\0\x02\0isomiso2mp41"sv));
const Bytes kMdat = box("mdat", to_bytes("frames of sound and picture"));

// Movie, track and media headers: version, flags, the two times, then the rest of the header.
Bytes header_v0(std::string_view type, std::uint32_t created, std::uint32_t changed, const Bytes& rest) {
    Bytes content;
    put_u32(content, created);
    put_u32(content, changed);
    return full_box(type, 0, join({content, rest}));
}
Bytes header_v1(std::string_view type, std::uint64_t created, std::uint64_t changed, const Bytes& rest) {
    Bytes content;
    put_u64(content, created);
    put_u64(content, changed);
    return full_box(type, 1, join({content, rest}));
}

Bytes cleaned(const Bytes& file) {
    auto result = clean_iso_bmff(file);
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    return result ? to_plain(*result) : Bytes{};
}

}  // namespace

TEST(IsoBoxCleaner, AMovieLosesItsTimesUserDataAndXmpWithoutMovingAByte) {
    Bytes rest = from_hex("000003E8 00001F40 00010000 0100");
    Bytes user_data = box("udta", box("\xA9xyz", to_bytes("+48.85+002.35/")));
    Bytes track_data = box("udta", box("name", to_bytes("holiday")));
    Bytes movie_meta = full_box("meta", 0, box("hdlr", Bytes(20, 1)));
    Bytes xmp = xmp_uuid_box(to_bytes("<x:xmpmeta>Ana</x:xmpmeta>"));
    Bytes handler = full_box("hdlr", 0, to_bytes("\0\0\0\0soun"sv));
    // One builder makes both the input and the expected file, so the two differ only where `clean`
    // is consulted; "hdlr", "iods" and the rest of each header must come through unchanged.
    auto movie = [&](bool clean) {
        std::uint32_t t = clean ? 0 : 0xE1234567u;
        std::uint64_t t64 = clean ? 0 : 0x00000000E1234567ull;
        Bytes media = box("mdia", join({header_v0("mdhd", t, t, from_hex("0000AC44 0001 5888 55C4 0000")), handler}));
        Bytes track = box("trak",
                          join({header_v1("tkhd", t64, t64, rest), media, clean ? freed(track_data) : track_data}));
        return box("moov",
                   join({header_v0("mvhd", t, t + (clean ? 0 : 1), rest), track, clean ? freed(user_data) : user_data,
                         clean ? freed(movie_meta) : movie_meta, clean ? freed(xmp) : xmp, box("iods", Bytes(8, 3))}));
    };
    // A second XMP box stands at the top level after "mdat" and must be freed just like the one
    // inside "moov".
    Bytes input = join({kFtyp, movie(false), kMdat, xmp});
    EXPECT_EQ(cleaned(input), join({kFtyp, movie(true), kMdat, freed(xmp)}));
}

TEST(IsoBoxCleaner, OtherTopLevelBoxesAndOtherUuidsAreLeftAlone) {
    Bytes other_uuid = box("uuid", join({Bytes(16, 0x42), to_bytes("not XMP")}));
    // "udta" is freed inside "moov" and "trak", but at the top level it stays.
    Bytes input = join({kFtyp, box("free", Bytes(4, 9)), other_uuid, box("udta", to_bytes("top-level")), kMdat});
    EXPECT_EQ(cleaned(input), input);
}

TEST(IsoBoxCleaner, ALargeSizeBoxKeepsItsSizeWhenFreed) {
    Bytes large;
    // A size field of 1 says that a 64-bit size follows the type. Here 16 header bytes, 16 of
    // extended type and 5 of text make 37, or 0x25.
    put_u32(large, 1);
    put_text(large, "uuid");
    put_u64(large, 16 + 16 + 5);
    put_bytes(large, Bytes(kXmpBoxUuid.begin(), kXmpBoxUuid.end()));
    put_text(large, "<xmp>");
    // The 16-byte header keeps its form and only its type turns into "free"; the 21 bytes after it
    // become zero.
    Bytes expected = from_hex("00000001 66726565 0000000000000025");
    expected.resize(large.size(), 0);
    EXPECT_EQ(cleaned(join({kFtyp, large})), join({kFtyp, expected}));
}

TEST(IsoBoxCleaner, ABoxOfSizeZeroRunsToTheEnd) {
    Bytes xmp = xmp_uuid_box(to_bytes("<xmp/>"));
    Bytes to_the_end = xmp;
    // A size field of 0 means that the box runs to the end of the file.
    std::fill_n(to_the_end.begin(), 4, 0);
    Bytes expected = freed(xmp);
    // The freed box must keep that 0 and not have its real length written in.
    std::fill_n(expected.begin(), 4, 0);
    EXPECT_EQ(cleaned(join({kFtyp, to_the_end})), join({kFtyp, expected}));
}

TEST(IsoBoxCleaner, BrokenBoxesAreMalformed) {
    Bytes rest = Bytes(12, 0);
    struct Case {
        const char* name;
        Bytes file;
    };
    // The two times need 8 bytes in version 0 and 16 in version 1, so 7 and 15 are each one short.
    // The version 2 header has 12 bytes, enough for the times of version 0, so treating an unknown
    // version as 0 would wrongly succeed.
    const Case cases[] = {
        {"fewer than 8 bytes left", join({kFtyp, from_hex("000000")})},
        {"a box past the end", join({kFtyp, from_hex("00000100 6D646174 00")})},
        {"a box smaller than its header", join({kFtyp, from_hex("00000007 66726565 00")})},
        {"a 64-bit size without its field", join({kFtyp, from_hex("00000001 6D646174 0000")})},
        {"a 64-bit size below its header", join({kFtyp, from_hex("00000001 6D646174 000000000000000F")})},
        {"a uuid box without its extended type", join({kFtyp, box("uuid", Bytes(15, 0))})},
        {"a broken box inside moov", join({kFtyp, box("moov", from_hex("00000009 75647461"))})},
        {"a broken box inside trak", join({kFtyp, box("moov", box("trak", from_hex("00000004 6D646961")))})},
        {"mvhd of version 2", join({kFtyp, box("moov", full_box("mvhd", 2, rest))})},
        {"mvhd of version 0 cut short", join({kFtyp, box("moov", full_box("mvhd", 0, Bytes(7, 0)))})},
        {"tkhd of version 1 cut short", join({kFtyp, box("moov", box("trak", full_box("tkhd", 1, Bytes(15, 0))))})},
        {"mdhd without content", join({kFtyp, box("moov", box("trak", box("mdia", box("mdhd", {}))))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_iso_bmff(c.file).error(), CoreError::format());
    }
}

TEST(IsoBoxes, ReadBeUintStaysWithinItsLimit) {
    Bytes file = from_hex("0102030405060708 09");
    EXPECT_EQ(read_be_uint(file, 0, 8, 9), 0x0102030405060708ull);
    EXPECT_EQ(read_be_uint(file, 7, 2, 9), 0x0809u);
    // Reading no bytes right at the limit is allowed and gives 0.
    EXPECT_EQ(read_be_uint(file, 9, 0, 9), 0u);
    // 6 + 4 = 10 passes the limit of 9.
    EXPECT_EQ(read_be_uint(file, 6, 4, 9).error(), CoreError::format());
    EXPECT_EQ(read_be_uint(file, 0, 4, 3).error(), CoreError::format());
    // A width of 3 is refused although the bytes are there.
    EXPECT_EQ(read_be_uint(file, 0, 3, 9).error(), CoreError::format());
    // A limit beyond the file does not widen it: 8 bytes from 0 fit, but 2 bytes from 8 would end
    // at 10 in a file of 9.
    EXPECT_EQ(read_be_uint(file, 0, 8, 100), 0x0102030405060708ull);
    EXPECT_EQ(read_be_uint(file, 8, 2, 100).error(), CoreError::format());
}

TEST(IsoBoxCleaner, TracksNestedAMillionDeepAreCleanedWithoutRunningOutOfStack) {
    constexpr std::size_t kDepth = 1'000'000;
    Bytes header = header_v0("tkhd", 0xE1234567u, 0xE1234568u, Bytes(8, 1));
    Bytes file = kFtyp;
    file.reserve(kFtyp.size() + 8 * (kDepth + 1) + header.size());
    for (std::size_t level = 0; level <= kDepth; ++level) {
        // Each size counts the box's own header, the headers nested in it and the 28 bytes of
        // "tkhd": 8,000,036 for "moov" at level 0, 36 for the innermost "trak".
        put_u32(file, static_cast<std::uint32_t>(8 * (kDepth + 1 - level) + header.size()));
        put_text(file, level == 0 ? "moov" : "trak");
    }
    put_bytes(file, header);
    Bytes expected = file;
    // "tkhd" ends with two 4-byte times and 8 other bytes, so the times are the first half of the
    // last 16.
    std::fill_n(expected.end() - 16, 8, 0);
    // A walk that made one call per level would need a million stack frames here.
    auto out = clean_iso_bmff(file);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::equal(out->begin(), out->end(), expected.begin(), expected.end()));
}
