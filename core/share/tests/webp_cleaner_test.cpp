/*
 * Builds small WebP files in memory, runs clean_webp on them and compares the output byte for
 * byte, or expects a format error. The helpers frame chunks and join them behind a RIFF header
 * with a matching size; tests then append bytes or rewrite that size to get the input they need.
 */
#include "share/webp_cleaner.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

void put_u32_le(Bytes& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A chunk with its pad byte when the size is odd.
Bytes chunk(std::string_view type, const Bytes& data) {
    // The size field holds the length without the pad byte: 11 bytes of data store 11 but take 8 +
    // 11 + 1 = 20 bytes in the file.
    Bytes out = to_bytes(type);
    put_u32_le(out, static_cast<std::uint32_t>(data.size()));
    put_bytes(out, data);
    if (data.size() % 2 == 1) out.push_back(0);
    return out;
}

Bytes webp_of(std::initializer_list<Bytes> chunks) {
    Bytes body;
    for (const auto& part : chunks) put_bytes(body, part);
    Bytes out = to_bytes("RIFF");
    put_u32_le(out, static_cast<std::uint32_t>(4 + body.size()));
    put_text(out, "WEBP");
    put_bytes(out, body);
    return out;
}

Bytes vp8x(std::uint8_t flags) { return chunk("VP8X", {flags, 0, 0, 0, 0x0F, 0, 0, 0x0F, 0, 0}); }

const Bytes kPicture = chunk("VP8L", from_hex("2F0F C007 1011 8888 FE07 00"));  // 11 bytes: padded

}  // namespace

TEST(WebpCleaner, DropsExifAndXmpAndClearsTheirFlags) {
    Bytes icc = chunk("ICCP", Bytes(12, 0x5A));
    // 0x2C is ICC 0x20, Exif 0x08 and XMP 0x04, so only 0x20 may remain. The EXIF data has 9
    // bytes, and its pad byte has to go with it.
    Bytes input = webp_of({vp8x(0x2C), icc, kPicture, chunk("EXIF", from_hex("4D4D002A00000008 00")),
                           chunk("XMP ", to_bytes("<x:xmpmeta/>"))});
    auto out = clean_webp(input);
    ASSERT_TRUE(out.has_value());
    Bytes expected = webp_of({vp8x(0x20), icc, kPicture});
    EXPECT_EQ(to_plain(*out), expected);
    EXPECT_EQ(expected[4], 4 + 18 + 20 + 20);  // the RIFF size counts only the copied chunks
}

TEST(WebpCleaner, CopiesOtherChunksWholeAndDropsBytesAfterTheRiffSize) {
    Bytes animation = chunk("ANIM", from_hex("FFFFFFFF 0000"));
    Bytes unknown = chunk("abcd", from_hex("010203"));
    Bytes input = webp_of({vp8x(0x12), animation, unknown, kPicture});
    Bytes expected = input;
    put_bytes(input, to_bytes("trailing bytes"));
    auto out = clean_webp(input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_plain(*out), expected);
}

TEST(WebpCleaner, AnEmptyExtendedHeaderIsCopiedAsItIs) {
    // There is no flags byte here, so clearing flags must not write into the chunk that follows.
    Bytes input = webp_of({chunk("VP8X", {}), kPicture});
    auto out = clean_webp(input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_plain(*out), input);
}

TEST(WebpCleaner, BrokenStructuresAreMalformed) {
    Bytes good = webp_of({kPicture});
    // good is 32 bytes with a RIFF size of 24, so good.size() - 7 gives 25, one byte past the end.
    auto with_size = [&](std::uint32_t size) {
        Bytes out = good;
        for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return out;
    };
    Bytes unpadded = webp_of({kPicture});
    unpadded.pop_back();
    // The size is rewritten to 23 to fit the shorter file, which leaves the missing pad byte as
    // the only thing wrong.
    for (int i = 0; i < 4; ++i) unpadded[4 + i] = static_cast<std::uint8_t>((unpadded.size() - 8) >> (8 * i));
    Bytes cut_header = webp_of({kPicture});
    // These four bytes spell EXIF with no size after them; the RIFF size then grows to 28 to take
    // them in.
    put_bytes(cut_header, from_hex("45584946"));
    for (int i = 0; i < 4; ++i) cut_header[4 + i] = static_cast<std::uint8_t>((cut_header.size() - 8) >> (8 * i));
    struct Case {
        const char* name;
        Bytes webp;
    };
    const Case cases[] = {
        {"RIFF size below 4", with_size(3)},
        {"RIFF size past the file", with_size(static_cast<std::uint32_t>(good.size() - 7))},
        {"RIFF size of 2^32 - 1", with_size(0xFFFFFFFFu)},
        {"an odd chunk without its pad byte", unpadded},
        {"a chunk header cut short", cut_header},
        {"a chunk past the RIFF size", webp_of({chunk("VP8L", Bytes(4, 0)), from_hex("56503820 10000000")})},
        {"too short", from_hex("52494646 04000000 574542")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_webp(c.webp).error(), CoreError::format());
    }
}
