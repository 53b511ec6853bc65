/*
 * Checks how media_format recognises a file by its first bytes and how clean_media acts on the
 * answer. A JPEG, PNG, WebP or ISO base media file is cleaned or refused as malformed, while other
 * content comes back as it was with `unchanged` set. The size limit applies to both kinds and is
 * tested before the format is parsed.
 */
#include "share/media_cleaner.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::from_hex;

TEST(MediaFormat, TheFirstBytesNameTheFormat) {
    struct Case {
        const char* name;
        Bytes bytes;
        MediaFormat format;
    };
    // Each signature is tried at its full length and again cut short or altered. JPEG needs 3
    // bytes, PNG 8 and WebP 12, where the four size bytes in the middle do not matter. ISO base
    // media needs "ftyp" at exactly byte 4.
    const Case cases[] = {
        {"empty", {}, MediaFormat::Other},
        {"one byte", from_hex("FF"), MediaFormat::Other},
        {"two bytes of a JPEG", from_hex("FFD8"), MediaFormat::Other},
        {"JPEG", from_hex("FFD8FF"), MediaFormat::Jpeg},
        {"FF D8 then not FF", from_hex("FFD8FE E0"), MediaFormat::Other},
        {"PNG", from_hex("89504E470D0A1A0A"), MediaFormat::Png},
        {"PNG signature cut short", from_hex("89504E470D0A1A"), MediaFormat::Other},
        {"WebP", from_hex("52494646 04000000 57454250"), MediaFormat::Webp},
        {"WebP cut before its last byte", from_hex("52494646 04000000 574542"), MediaFormat::Other},
        {"RIFF of another kind", to_bytes("RIFFxxxxWAVEfmt "), MediaFormat::Other},
        {"ISO base media", from_hex("00000018 66747970"), MediaFormat::IsoBmff},
        {"ftyp one byte late", from_hex("00000000 18 66747970"), MediaFormat::Other},
        {"seven bytes", to_bytes("GIF89a;"), MediaFormat::Other},
        {"text", to_bytes("hello, this is a text file\n"), MediaFormat::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media_format(c.bytes), c.format);
    }
}

TEST(CleanMedia, OtherFilesComeBackUnchangedAndMarkedSo) {
    for (const Bytes& bytes : {Bytes{}, from_hex("FFD8"), to_bytes("plain text\n"), from_hex("474946383961")}) {
        auto cleaned = clean_media(bytes);
        ASSERT_TRUE(cleaned.has_value());
        EXPECT_TRUE(cleaned->unchanged);
        EXPECT_EQ(to_plain(cleaned->bytes), bytes);
    }
}

TEST(CleanMedia, EachFormatGoesToItsCleaner) {
    // Each file carries something its cleaner removes, so a file sent to the wrong cleaner (or
    // copied) would show.
    Bytes jpeg = from_hex("FFD8 FFFE 0004 6869 FFDA 0008 01 0100 003F00 12 FFD9");
    // The IHDR and tEXt checksums are plain zeros, so this case passes only if the cleaner copies
    // chunks without comparing checksums.
    Bytes png = from_hex(
        "89504E470D0A1A0A 0000000D 49484452 00000001 00000001 0800000000 00000000"
        "00000001 74455874 41 00000000  00000000 49454E44 AE426082");
    // The RIFF size 0x16 is 22: 4 for "WEBP", 10 for the EXIF chunk with its one data byte and
    // padding, and 8 for VP8L. Without EXIF it must be rewritten as 12 (0x0C).
    Bytes webp = from_hex("52494646 16000000 57454250 45584946 01000000 4100 5650384C 00000000");
    // The udta box is renamed to "free" in the expected output rather than cut out, so all sizes
    // and positions stay as they were.
    Bytes mp4 = from_hex("00000010 66747970 69736F6D 00000200 00000010 6D6F6F76 00000008 75647461");
    struct Case {
        const char* name;
        Bytes input;
        Bytes output;
    };
    const Case cases[] = {
        {"JPEG", jpeg, from_hex("FFD8 FFDA 0008 01 0100 003F00 12 FFD9")},
        {"PNG", png,
         from_hex("89504E470D0A1A0A 0000000D 49484452 00000001 00000001 0800000000 00000000"
                  "00000000 49454E44 AE426082")},
        {"WebP", webp, from_hex("52494646 0C000000 57454250 5650384C 00000000")},
        {"ISO base media", mp4, from_hex("00000010 66747970 69736F6D 00000200 00000010 6D6F6F76 00000008 66726565")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cleaned = clean_media(c.input);
        ASSERT_TRUE(cleaned.has_value());
        EXPECT_FALSE(cleaned->unchanged);
        EXPECT_EQ(to_plain(cleaned->bytes), c.output);
    }
}

TEST(CleanMedia, AFileWithNothingToRemoveIsStillMarkedCleaned) {
    Bytes mp4 = from_hex("00000010 66747970 69736F6D 00000200 00000010 6D646174 01020304 05060708");
    auto cleaned = clean_media(mp4);
    ASSERT_TRUE(cleaned.has_value());
    // The flag tells whether the file went through a cleaner, not whether its bytes differ: here
    // it is false although the output equals the input.
    EXPECT_FALSE(cleaned->unchanged);
    EXPECT_EQ(to_plain(cleaned->bytes), mp4);
}

TEST(CleanMedia, BrokenFilesOfAKnownFormatAreMalformed) {
    // In turn: a JPEG that ends after its signature, a PNG that ends inside a chunk length, a WebP
    // whose RIFF size of 0 leaves no room for "WEBP", and a first box that claims 256 bytes but
    // has 8.
    for (const Bytes& bytes : {from_hex("FFD8FF"), from_hex("89504E470D0A1A0A 0000"),
                               from_hex("52494646 00000000 57454250"), from_hex("00000100 66747970")}) {
        EXPECT_EQ(clean_media(bytes).error(), CoreError::format());
    }
}

TEST(CleanMedia, TakesUpTo256MiB) {
    Bytes big;
    big.reserve(kMaxMediaBytes + 1);  // one buffer for both sizes, never two at once
    big.resize(kMaxMediaBytes, 'a');
    auto cleaned = clean_media(big);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_TRUE(cleaned->unchanged);
    EXPECT_EQ(cleaned->bytes.size(), kMaxMediaBytes);
    // Clearing keeps the capacity, so shrink_to_fit is needed to ask for the 256 MiB back before
    // the next call.
    cleaned->bytes.clear();
    cleaned->bytes.shrink_to_fit();
    big.push_back('a');
    EXPECT_EQ(clean_media(big).error(), CoreError::rejected("the file is too big to clean"));
    big[0] = 0xFF;  // a JPEG start: refused by size before any parsing
    big[1] = 0xD8;
    big[2] = 0xFF;
    EXPECT_TRUE(clean_media(big).error().is_rejected("the file is too big to clean"));
}
