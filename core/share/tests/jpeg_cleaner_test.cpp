/*
 * Checks clean_jpeg and jpeg_exif_orientation against inputs built byte by byte. Small helpers
 * make segments and one-entry TIFF directories, jpeg_of puts a start of image before them and a
 * complete scan after them, and cleaned runs the cleaner and hands back plain bytes. Most
 * expectations are whole files, so a wrong order, a stray byte or a changed length fails as surely
 * as a segment that should have gone. Broken files go to clean_jpeg directly, because cleaned
 * expects success.
 */
#include "share/jpeg_cleaner.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

// A segment: FF, the marker, the 16-bit length and the payload.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
    Bytes out{0xFF, marker};
    // The length field counts its own two bytes but not the marker, so the 65-byte quantization
    // payload is written with length 67 (0x0043). The cast keeps 16 bits, so a payload may have at
    // most 65533 bytes.
    put_u16(out, static_cast<std::uint16_t>(payload.size() + 2));
    put_bytes(out, payload);
    return out;
}

// Text with zero bytes inside must come as a string_view with an explicit length, since a bare
// literal ends at its first zero. The ICC and JFIF cases below depend on that difference.
Bytes text_payload(std::string_view text, const Bytes& tail = {}) {
    Bytes out = to_bytes(text);
    put_bytes(out, tail);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) put_bytes(out, part);
    return out;
}

// A one-entry TIFF directory: the orientation as a short, in the given byte order.
Bytes orientation_tiff(std::uint16_t value, bool little_endian, std::uint16_t type = 3, std::uint32_t count = 1) {
    auto u16 = [&](Bytes& out, std::uint16_t v) {
        if (little_endian) {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        } else {
            put_u16(out, v);
        }
    };
    auto u32 = [&](Bytes& out, std::uint32_t v) {
        // The halves swap along with the bytes: 8 becomes 08 00 00 00 in little-endian order and
        // 00 00 00 08 in big-endian order.
        u16(out, static_cast<std::uint16_t>(little_endian ? v : v >> 16));
        u16(out, static_cast<std::uint16_t>(little_endian ? v >> 16 : v));
    };
    Bytes out = little_endian ? to_bytes("II*") : to_bytes("MM");
    out.push_back(0);
    if (!little_endian) out.push_back('*');
    u32(out, 8);
    u16(out, 1);
    u16(out, 274);
    u16(out, type);
    u32(out, count);
    // A short sits at the front of the four-byte value field in both byte orders, and the next two
    // bytes pad it. With type 4 and little-endian order the same bytes read as the long 6, so that
    // case differs from a good one by its type alone.
    u16(out, value);
    u16(out, 0);
    u32(out, 0);
    return out;
}

Bytes exif_segment(const Bytes& tiff) { return segment(0xE1, join({to_bytes(std::string_view("Exif\0\0", 6)), tiff})); }

const Bytes kJfif = segment(0xE0, text_payload(std::string_view("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14)));
const Bytes kQuantTable = segment(0xDB, Bytes(65, 0x01));
const Bytes kFrame = segment(0xC0, from_hex("08 0010 0010 01 011100"));
const Bytes kHuffman = segment(0xC4, from_hex("00 01 00000000000000000000000000000000 00"));
// The scan: its header, entropy-coded bytes with a stuffed FF 00 and a restart marker, end of image.
const Bytes kScan = from_hex("FFDA 0008 01 0100 003F00  12 FF00 34 FFD0 56  FFD9");
const Bytes kXmp = segment(0xE1, text_payload(std::string_view("http://ns.adobe.com/xap/1.0/\0<x/>", 33)));
const Bytes kComment = segment(0xFE, text_payload("taken at home"));

// Adds kScan, which already holds the end of image, so whatever a test appends to the result lies
// after the picture.
Bytes jpeg_of(std::initializer_list<Bytes> segments) {
    Bytes out{0xFF, 0xD8};
    for (const auto& part : segments) put_bytes(out, part);
    put_bytes(out, kScan);
    return out;
}

Bytes cleaned(const Bytes& jpeg) {
    auto result = clean_jpeg(jpeg);
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    // A failed clean gives empty bytes instead of reading a missing value, so the caller's
    // comparison fails too and the test goes on.
    return result ? to_plain(*result) : Bytes{};
}

}  // namespace

TEST(JpegCleaner, KeepsTheOrientationAndDropsExifXmpAndComments) {
    auto input = jpeg_of({kXmp, exif_segment(orientation_tiff(6, true)), kComment, kJfif, kQuantTable, kFrame,
                          kHuffman});
    // The orientation went in little-endian and is expected back big-endian, in a fresh segment
    // after the JFIF one. Its length 0x0022 is 34: 2 for the length itself, 6 for the Exif name
    // and 26 for the TIFF block. The marker makes 36.
    Bytes orientation = from_hex("FFE10022 457869660000 4D4D002A00000008 0001 0112 0003 00000001 00060000 00000000");
    ASSERT_EQ(orientation.size(), 36u);
    EXPECT_EQ(cleaned(input), join({from_hex("FFD8"), kJfif, orientation, kQuantTable, kFrame, kHuffman, kScan}));
}

TEST(JpegCleaner, OrientationOneWritesNoExifSegment) {
    // Orientation 1 means the picture is shown as stored, which is also what a reader assumes
    // without the tag, so nothing is lost by leaving it out.
    auto input = jpeg_of({kJfif, exif_segment(orientation_tiff(1, false)), kQuantTable, kFrame, kHuffman});
    EXPECT_EQ(cleaned(input), join({from_hex("FFD8"), kJfif, kQuantTable, kFrame, kHuffman, kScan}));
}

TEST(JpegCleaner, TheLastOrientationFoundWins) {
    auto input = jpeg_of({exif_segment(orientation_tiff(3, false)), exif_segment(orientation_tiff(8, true)), kFrame});
    auto out = cleaned(input);
    ASSERT_GT(out.size(), 32u);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0xE1);
    // The start of image takes bytes 0 and 1, the marker and length 2 to 5, the Exif name 6 to 11,
    // and the TIFF block starts at 12. The value is 18 bytes into that block, at 30 and 31, with
    // the low byte last.
    EXPECT_EQ(out[31], 8);
}

TEST(JpegCleaner, OnlyTheFirstJfifSurvivesAndComesFirst) {
    auto second = segment(0xE0, text_payload(std::string_view("JFIF\0\x01\x01\x01\x00\x48\x00\x48\x00\x00", 14)));
    auto input = jpeg_of({kQuantTable, kJfif, second, kFrame});
    EXPECT_EQ(cleaned(input), join({from_hex("FFD8"), kJfif, kQuantTable, kFrame, kScan}));
}

TEST(JpegCleaner, WhichApplicationSegmentsStay) {
    auto icc = segment(0xE2, text_payload(std::string_view("ICC_PROFILE\0\x01\x01", 14), Bytes(8, 0x33)));
    auto adobe = segment(0xEE, text_payload("Adobe", from_hex("0064 0000 0000 01")));
    struct Case {
        const char* name;
        Bytes segment;
        bool kept;
    };
    const Case cases[] = {
        {"ICC profile", icc, true},
        {"Adobe colour transform", adobe, true},
        {"ICC text cut short of its zero", segment(0xE2, text_payload("ICC_PROFILE")), false},
        {"other APP2 (FlashPix)", segment(0xE2, text_payload(std::string_view("FPXR\0\0\0\0\0\0\0\0", 12))), false},
        {"APP14 too short for its name", segment(0xEE, text_payload("Adob")), false},
        {"APP0 that is not JFIF (JFXX)", segment(0xE0, text_payload(std::string_view("JFXX\0\x10", 6))), false},
        {"APP0 too short for JFIF and its zero", segment(0xE0, text_payload("JFIF")), false},
        {"APP13 (Photoshop, IPTC)", segment(0xED, text_payload(std::string_view("Photoshop 3.0\0", 14))), false},
        {"APP3", segment(0xE3, Bytes(4, 1)), false},
        {"APP12 (Ducky)", segment(0xEC, Bytes(4, 1)), false},
        {"APP15", segment(0xEF, Bytes(4, 1)), false},
        {"comment", kComment, false},
        {"Exif APP1", exif_segment(orientation_tiff(1, true)), false},
        {"restart interval", segment(0xDD, from_hex("0004")), true},
        {"JPG extension F0", segment(0xF0, Bytes(3, 7)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Just a frame and the scan surround the segment, so the two expected files differ by that
        // segment alone. The Exif case uses orientation 1, because any other valid value would
        // bring back a rewritten APP1.
        auto out = cleaned(jpeg_of({c.segment, kFrame}));
        EXPECT_EQ(out, c.kept ? join({from_hex("FFD8"), c.segment, kFrame, kScan})
                              : join({from_hex("FFD8"), kFrame, kScan}));
    }
}

TEST(JpegCleaner, FillBytesAndLoneMarkersGo) {
    // Extra FF bytes before a marker are fill, and D3 and 01 are markers without a length. Reading
    // a length after them would swallow part of the frame.
    Bytes input = join({from_hex("FFD8 FFFFFF"), kQuantTable, from_hex("FFD3 FF01"), kFrame, from_hex("FFFF"), kScan});
    EXPECT_EQ(cleaned(input), join({from_hex("FFD8"), kQuantTable, kFrame, kScan}));
}

TEST(JpegCleaner, BytesAfterTheEndOfImageAreDropped) {
    // The second FFD9 shows that the file is cut at the first end of image after the scan, not at
    // the last one.
    Bytes input = join({jpeg_of({kFrame}), to_bytes("appended secret"), from_hex("FFD9")});
    EXPECT_EQ(cleaned(input), join({from_hex("FFD8"), kFrame, kScan}));
}

TEST(JpegCleaner, BrokenStructuresAreMalformed) {
    Bytes scan_without_end = from_hex("FFDA 0008 01 0100 003F00 12 34");
    struct Case {
        const char* name;
        Bytes jpeg;
    };
    // Several cases fail at one exact point. Length 1 cannot even cover the length field, and
    // length 0x0010 promises 14 payload bytes where 2 follow. The early end of image has a whole
    // scan after it, so its place is what counts.
    const Case cases[] = {
        {"no end of image after the scan", join({from_hex("FFD8"), kFrame, scan_without_end})},
        {"end of image before any scan", join({from_hex("FFD8"), kFrame, from_hex("FFD9"), kScan})},
        {"a byte that is not FF between segments", join({from_hex("FFD8"), kFrame, from_hex("00"), kScan})},
        {"ends after the start of image", from_hex("FFD8")},
        {"ends in fill bytes", from_hex("FFD8 FFFF")},
        {"ends after a marker", from_hex("FFD8 FFDB")},
        {"ends inside a length", from_hex("FFD8 FFDB 00")},
        {"length below 2", join({from_hex("FFD8 FFDB 0001"), kScan})},
        {"segment past the end", from_hex("FFD8 FFDB 0010 0102")},
        {"ends between segments", join({from_hex("FFD8"), kFrame})},
        {"no start of image", join({from_hex("FFD9"), kFrame, kScan})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_jpeg(c.jpeg).error(), CoreError::format());
    }
}

TEST(JpegExifOrientation, ReadsTheFirstDirectory) {
    struct Case {
        const char* name;
        Bytes tiff;
        std::optional<std::uint8_t> orientation;
    };
    // The first entry has the right tag but type 4 and value 3. The search must go on to the
    // second entry and give 5, not stop at the first tag that matches.
    Bytes long_then_short =
        from_hex("4D4D002A 00000008 0002 0112 0004 00000001 00000003 0112 0003 00000001 00050000 00000000");
    // A count of 2 rules out the first entry although its type is right. The data ends straight
    // after the second entry, so the offset of a next directory is not required.
    Bytes two_values = from_hex("4D4D002A 00000008 0002 0112 0003 00000002 00030004 0112 0003 00000001 00070000");
    // The offset 0x0C points past four filler bytes to the directory at byte 12, so a reader that
    // assumed byte 8 would take FFFF as the entry count.
    Bytes directory_elsewhere = from_hex("49492A00 0C000000 FFFFFFFF 0100 1201 0300 01000000 0200 0000");
    const Case cases[] = {
        {"little-endian", orientation_tiff(6, true), 6},
        {"big-endian", orientation_tiff(8, false), 8},
        {"directory after other bytes", directory_elsewhere, 2},
        {"a long orientation is passed over", long_then_short, 5},
        {"two values are passed over", two_values, 7},
        {"value 9", orientation_tiff(9, true), std::nullopt},
        {"value 0", orientation_tiff(0, false), std::nullopt},
        {"only a long orientation", orientation_tiff(6, true, 4), std::nullopt},
        {"bad byte order", from_hex("4949002A 00000008 0000"), std::nullopt},
        {"no directory offset", from_hex("4D4D002A 0000"), std::nullopt},
        {"directory past the data", from_hex("4D4D002A 00001000"), std::nullopt},
        {"no entries", from_hex("4D4D002A 00000008 0000"), std::nullopt},
        {"the entry's value cut off", from_hex("4D4D002A 00000008 0001 0112 0003 00000001 00"), std::nullopt},
        {"the entry's count cut off", from_hex("4D4D002A 00000008 0001 0112 0003 0000"), std::nullopt},
        {"the count promises an entry that is not there",
         from_hex("4D4D002A 00000008 0002 0100 0003 00000001 00010000"), std::nullopt},
        {"too short", from_hex("4D4D00"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_exif_orientation(c.tiff), c.orientation);
    }
}

TEST(JpegExifOrientation, SearchesOnlyTheFirst512Entries) {
    // Puts `index` unrelated entries first and the orientation last. Index 511 makes it the 512th
    // entry, the last one searched, and index 512 makes it the 513th, which is ignored even though
    // the directory is well formed.
    auto directory_with_orientation_at = [](std::size_t index) {
        Bytes tiff = from_hex("4D4D002A 00000008");
        put_u16(tiff, static_cast<std::uint16_t>(index + 1));
        for (std::size_t i = 0; i < index; ++i) put_bytes(tiff, from_hex("0100 0003 00000001 00100000"));
        put_bytes(tiff, from_hex("0112 0003 00000001 00030000"));
        return tiff;
    };
    EXPECT_EQ(jpeg_exif_orientation(directory_with_orientation_at(511)), 3);
    EXPECT_EQ(jpeg_exif_orientation(directory_with_orientation_at(512)), std::nullopt);
}
