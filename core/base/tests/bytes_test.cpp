/*
 * Checks the writer functions and ByteReader against each other and against literal bytes. The
 * writers append to a buffer in big-endian order, and the reader walks over such a buffer with a
 * position that moves forward when a read succeeds. The table of failing reads matters most for
 * callers, since it fixes that an error leaves the position untouched.
 */
#include "base/bytes.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

using namespace orva::core;

TEST(ByteWriter, BigEndianFieldsAndLengths) {
    Bytes out;
    put_u8(out, 0x01);
    put_u16(out, 0x0203);
    put_u32(out, 0x04050607);
    put_u64(out, 0x08090a0b0c0d0e0full);
    put_text(out, "AB");
    const std::uint8_t raw[] = {0xee};
    put_bytes(out, raw);
    // Unlike put_text and put_bytes, this one writes a two-byte length first: 00 03, then the
    // three characters.
    put_bytes16(out, as_bytes("xyz"));
    const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                         0x0d, 0x0e, 0x0f, 'A',  'B',  0xee, 0x00, 0x03, 'x',  'y',  'z'};
    EXPECT_EQ(out, expected);
    // The same functions must also write into the vector type that wipes its memory.
    SecretBytes secret;
    put_u32(secret, 0xdeadbeef);
    EXPECT_EQ(to_plain(secret), (Bytes{0xde, 0xad, 0xbe, 0xef}));
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
    Bytes out;
    put_u8(out, 9);
    put_u16(out, 65535);
    put_u32(out, 0x01020304);
    put_u64(out, UINT64_MAX - 1);
    put_text(out, "ORXX1");
    put_bytes16(out, as_bytes("caf\xc3\xa9"));
    ByteReader in(out);
    EXPECT_EQ(in.u8(), 9);
    EXPECT_EQ(in.u16(), 65535);
    EXPECT_EQ(in.u32(), 0x01020304u);
    EXPECT_EQ(in.u64(), UINT64_MAX - 1);
    // The four integers take 1 + 2 + 4 + 8 = 15 bytes.
    EXPECT_EQ(in.position(), 15u);
    EXPECT_TRUE(in.expect("ORXX1"));
    EXPECT_EQ(in.text16(8), "caf\xc3\xa9");
    EXPECT_TRUE(in.at_end());
    EXPECT_FALSE(in.u8());
}

// A read that cannot take all it needs fails with `Format` and moves nothing, so the caller can
// try another reading or report exactly where the record stopped.
TEST(ByteReader, AFailedReadLeavesTheReaderWhereItWas) {
    const Bytes record{0x00, 0x03, 'a', 'b', 0xff, 0x10};  // a u16 length of 3, then 3 bytes, then one more
    const Bytes cut{0x00, 0x09, 'a'};                      // a length past the end
    struct Case {
        const char* name;
        // A reference, so the byte vectors must outlive the table.
        const Bytes& bytes;
        std::function<Status(ByteReader&)> read;
        std::optional<std::size_t> position;  // after a read that succeeds; none: it fails
    };
    // The reads return results of different types; dropping the value and keeping the error lets
    // them share one function type.
    auto ok = [](auto result) { return result ? Status() : fail(result.error()); };
    const Case cases[] = {
        {"u16", record, [&](ByteReader& r) { return ok(r.u16()); }, 2},
        {"u64 past the end", record, [&](ByteReader& r) { return ok(r.u64()); }, std::nullopt},
        {"view past the end", record, [&](ByteReader& r) { return ok(r.view(7)); }, std::nullopt},
        {"view16", record, [&](ByteReader& r) { return ok(r.view16()); }, 5},
        {"view16 within its limit", record, [&](ByteReader& r) { return ok(r.view16(3)); }, 5},
        {"view16 over its limit", record, [&](ByteReader& r) { return ok(r.view16(2)); }, std::nullopt},
        {"view16 of a length past the end", cut, [&](ByteReader& r) { return ok(r.view16()); }, std::nullopt},
        {"text16 that is not UTF-8", record, [&](ByteReader& r) { return ok(r.text16(10)); }, std::nullopt},
        {"expect", record, [&](ByteReader& r) { return r.expect(std::string_view("\x00\x03", 2)); }, 2},
        {"expect another magic", record, [&](ByteReader& r) { return r.expect(std::string_view("\x00\x04", 2)); },
         std::nullopt},
        {"expect past the end", cut,
         [&](ByteReader& r) {
             // The literal is split because "\x09ab" would be read as one long hex escape. The
             // explicit length of 4 is needed as the text begins with a zero byte, and it is one
             // byte more than `cut` holds.
             return r.expect(
                 std::string_view("\x00\x09"
                                  "ab",
                                  4));
         },
         std::nullopt},
        {"skip all", record, [&](ByteReader& r) { return r.skip(6); }, 6},
        {"skip past the end", record, [&](ByteReader& r) { return r.skip(7); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader in(c.bytes);
        auto read = c.read(in);
        ASSERT_EQ(read.has_value(), c.position.has_value());
        if (!read) {
            EXPECT_EQ(read.error(), CoreError::format());
        }
        // A failed read must leave the fresh reader at 0.
        EXPECT_EQ(in.position(), c.position.value_or(0));
    }
    // text16 has read the length and met 0xff, which no UTF-8 text contains, before it fails. The
    // u16 after it must still see the length at the start, leaving four bytes.
    ByteReader in(record);
    EXPECT_EQ(in.text16(10).error(), CoreError::format());
    ASSERT_TRUE(in.u16());
    EXPECT_EQ(as_text(in.rest()), "ab\xff\x10");
}

TEST(ByteReader, TakesOwnedCopies) {
    const Bytes bytes{1, 2, 3};
    ByteReader in(bytes);
    // Asking for too much takes nothing, so the next call still gets the first two bytes.
    EXPECT_FALSE(take_bytes(in, 4));
    EXPECT_EQ(in.position(), 0u);
    auto taken = take_bytes(in, 2);
    ASSERT_TRUE(taken);
    EXPECT_EQ(to_plain(*taken), (Bytes{1, 2}));
    EXPECT_EQ(in.array<1>().value(), (std::array<std::uint8_t, 1>{3}));
}
