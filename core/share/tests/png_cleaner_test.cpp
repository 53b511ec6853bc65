#include "share/png_cleaner.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

// A chunk with a made-up CRC: the cleaner copies CRCs and never checks them.
Bytes chunk(std::string_view type, const Bytes& data = {}) {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_text(out, type);
    put_bytes(out, data);
    put_u32(out, 0xC0FFEE00u + static_cast<std::uint32_t>(data.size()));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) put_bytes(out, part);
    return out;
}

const Bytes kSignature = from_hex("89504E470D0A1A0A");
const Bytes kHeader = chunk("IHDR", from_hex("00000001 00000001 08 03 00 00 00"));
const Bytes kEnd = chunk("IEND");

}  // namespace

TEST(PngCleaner, KeepsWhatDrawsThePictureAndDropsTheRest) {
    Bytes palette = chunk("PLTE", from_hex("FF0000"));
    Bytes data = chunk("IDAT", from_hex("789C636000000002000185"));
    Bytes gamma = chunk("gAMA", from_hex("0000B18F"));
    Bytes profile = chunk("iCCP", to_bytes(std::string_view("icc\0\0\x78\x9c", 7)));
    Bytes density = chunk("pHYs", from_hex("00000B13 00000B13 01"));
    Bytes input = join({kSignature, kHeader, chunk("tEXt", to_bytes(std::string_view("Author\0Ana", 10))), gamma,
                        profile, palette, chunk("iTXt", to_bytes("XML:com.adobe.xmp")), density,
                        chunk("zTXt", from_hex("4100 00 789C")), chunk("eXIf", from_hex("4D4D002A00000008")),
                        chunk("tIME", from_hex("07EA 0C 1B 00 33 00")), data, kEnd});
    auto out = clean_png(input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_plain(*out), join({kSignature, kHeader, gamma, profile, palette, density, data, kEnd}));
}

TEST(PngCleaner, WhichChunksStay) {
    struct Case {
        std::string_view type;
        bool kept;
    };
    const Case cases[] = {
        {"tRNS", true},  {"cHRM", true},  {"sRGB", true},  {"cICP", true},  {"bKGD", true},  {"sBIT", true},
        {"acTL", true},  {"fcTL", true},  {"fdAT", true},  {"ZZZZ", true},  {"IDAT", true},  {"hIST", false},
        {"sPLT", false}, {"oFFs", false}, {"caBX", false}, {"vpAg", false}, {"prVW", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type));
        Bytes extra = chunk(c.type, from_hex("01020304"));
        auto out = clean_png(join({kSignature, kHeader, extra, kEnd}));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(to_plain(*out),
                  c.kept ? join({kSignature, kHeader, extra, kEnd}) : join({kSignature, kHeader, kEnd}));
    }
}

TEST(PngCleaner, StopsAtTheEndChunk) {
    auto out = clean_png(join({kSignature, kHeader, kEnd, chunk("tEXt", to_bytes("after")), to_bytes("trailing")}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_plain(*out), join({kSignature, kHeader, kEnd}));
}

TEST(PngCleaner, BrokenStructuresAreMalformed) {
    Bytes huge_length = from_hex("80000000 49444154");
    struct Case {
        const char* name;
        Bytes png;
    };
    const Case cases[] = {
        {"no end chunk", join({kSignature, kHeader, chunk("IDAT", from_hex("00"))})},
        {"only the signature and 8 bytes", join({kSignature, from_hex("0000000D 49484452")})},
        {"first chunk is not IHDR", join({kSignature, chunk("PLTE", from_hex("000000")), kEnd})},
        {"IHDR longer than the file", join({kSignature, from_hex("0000FFFF 49484452 0000"), kEnd})},
        {"a chunk header cut short", join({kSignature, kHeader, from_hex("00000000 4945")})},
        {"a chunk without its CRC", join({kSignature, kHeader, from_hex("00000000 49454E44 AE42")})},
        {"a length of 2^31", join({kSignature, kHeader, huge_length, Bytes(16, 0), kEnd})},
        {"a length past the file", join({kSignature, kHeader, from_hex("00001000 74455874"), kEnd})},
        {"another signature", join({from_hex("89504E470D0A1A0B"), kHeader, kEnd})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_png(c.png).error(), CoreError::format());
    }
}
