/*
 * Checks connection codes in both directions: the bytes the encoder writes, what the parser takes
 * or refuses, and when accepting a code starts a join. `sample_code` gives the fixed starting
 * point. `record_of` and `text_of` assemble a code by hand, so that records with a wrong version,
 * length byte or server can reach the parser. The table tests name each case in a trace, which a
 * failure then prints.
 */
#include "link/codes.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

// The key holds 0x20 to 0x3F and the meeting id 0 to 15, so no two of these bytes are equal and a
// swapped or shifted one shows up.
ConnectionCode sample_code(std::string server = "https://relay.example.org") {
    ConnectionCode code;
    code.server = std::move(server);
    code.expiry = 1'800'000'000;
    for (std::size_t i = 0; i < 32; ++i) code.computer_key[i] = static_cast<std::uint8_t>(0x20 + i);
    for (std::size_t i = 0; i < 16; ++i) code.meeting_id[i] = static_cast<std::uint8_t>(i);
    return code;
}

// The binary record with a given server length byte and server bytes.
Bytes record_of(const ConnectionCode& code, std::uint8_t length_byte, std::string_view server) {
    // The layout is version, 8-byte expiry, 32-byte key, 16-byte meeting id, length byte and
    // server, which puts 58 bytes before the server. `length_byte` is written as given and need
    // not match `server`.
    Bytes record{1};
    put_u64(record, code.expiry);
    record.insert(record.end(), code.computer_key.begin(), code.computer_key.end());
    record.insert(record.end(), code.meeting_id.begin(), code.meeting_id.end());
    record.push_back(length_byte);
    auto bytes = as_bytes(server);
    record.insert(record.end(), bytes.begin(), bytes.end());
    return record;
}

std::string text_of(const Bytes& record) { return "ORVA1:" + base32_encode(record); }

}  // namespace

TEST(ConnectionCode, EncodesTheRecordByteForByte) {
    auto text = encode_connection_code(sample_code("http://h:1")).value();
    ASSERT_TRUE(text.starts_with("ORVA1:"));
    auto record = base32_decode(std::string_view(text).substr(6)).value();
    auto expected = from_hex(
        "01 000000006b49d200"
        "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
        "000102030405060708090a0b0c0d0e0f 0a");
    auto server = to_bytes("http://h:1");
    expected.insert(expected.end(), server.begin(), server.end());
    EXPECT_EQ(record, expected);
}

TEST(ConnectionCode, LengthsOfTheText) {
    // A 200-byte server gives a 419-character code.
    auto code = sample_code("https://" + std::string(192, 'a'));
    // The record is 58 + 200 = 258 bytes, or 2,064 bits. Base32 carries 5 bits a character, so
    // that takes 413 characters, and the prefix adds 6.
    auto text = encode_connection_code(code).value();
    EXPECT_EQ(text.size(), 419u);
    EXPECT_EQ(parse_connection_code(text).value(), code);
    // One byte more makes a 201-byte server, just past what the encoder takes.
    code.server += "a";
    EXPECT_EQ(encode_connection_code(code).error(), CoreError::format());
}

TEST(ConnectionCode, ParseTable) {
    auto code = sample_code();
    auto good = encode_connection_code(code).value();
    std::string lower = good;
    // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative
    // values other than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // U+3000 is the ideographic space, three bytes in UTF-8, so the parser has to drop more than
    // ASCII blanks.
    std::string spaced = good.substr(0, 10) + " \t" + good.substr(10, 20) + "\r\n" + good.substr(30) + "\u3000";
    const auto not_code = CoreError::rejected("not a Orva connection code");
    const auto damaged = CoreError::rejected("this connection code is damaged");
    const auto no_server = CoreError::rejected("this connection code names no usable server");

    Bytes bad_version = record_of(code, static_cast<std::uint8_t>(code.server.size()), code.server);
    bad_version[0] = 2;
    struct Case {
        std::string name;
        std::string text;
        Result<ConnectionCode> expected;
    };
    // Several cases sit right at a limit. 6 + 512 characters are still decoded and found damaged,
    // while one more gives `Format`. A 57-byte record is one short of the fixed part. Length bytes
    // 10 and 12 around an 11-byte server cover both trailing and absent bytes.
    std::vector<Case> cases = {
        {"unaltered", good, code},
        {"lower case", lower, code},
        {"white space inside", spaced, code},
        {"upper-case server comes back lower-cased", text_of(record_of(code, 25, "HTTPS://RELAY.EXAMPLE.ORG")), code},
        {"empty", "", fail(not_code)},
        {"prefix only, five characters", "ORVA1", fail(not_code)},
        {"wrong prefix", "ORVA2:" + good.substr(6), fail(not_code)},
        {"send code", "ORVAN1:" + good.substr(6), fail(not_code)},
        {"just the prefix", "ORVA1:", fail(damaged)},
        {"518 characters is read", "ORVA1:" + std::string(512, 'A'), fail(damaged)},
        {"519 characters is too long", "ORVA1:" + std::string(513, 'A'), fail(CoreError::format())},
        {"bad base32", good + "1", fail(damaged)},
        {"base32 with padding", good + "=", fail(damaged)},
        {"wrong version", text_of(bad_version), fail(damaged)},
        {"short record", text_of(Bytes(57, 1)), fail(damaged)},
        {"length byte 10, 11 server bytes", text_of(record_of(code, 10, "http://h:12")), fail(damaged)},
        {"length byte 12, 11 server bytes", text_of(record_of(code, 12, "http://h:12")), fail(damaged)},
        {"empty server", text_of(record_of(code, 0, "")), fail(no_server)},
        {"server not a relay address", text_of(record_of(code, 8, "relay.eu")), fail(no_server)},
        {"server not UTF-8", text_of(record_of(code, 9, "http://\xff:")), fail(CoreError::format())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_connection_code(c.text), c.expected);
    }
}

TEST(ConnectionCode, AcceptOnThePhone) {
    auto code = sample_code("https://relay.example.org");
    auto text = encode_connection_code(code).value();
    struct Case {
        std::string name;
        std::string own_server;
        std::uint64_t now;
        Status expected;
    };
    const auto expired = CoreError::rejected("this code has expired: show a new one on the computer");
    const auto other = CoreError::rejected("this code uses a different server than yours");
    // The cases for a different server use a time of 0, long before the expiry, so only the server
    // can be the reason for the refusal. A code is valid up to the second before its expiry, not
    // in that second.
    const Case cases[] = {
        {"same server", "https://relay.example.org", code.expiry - 1, {}},
        {"case, blanks and trailing slashes", "  HTTPS://Relay.Example.org// \t", code.expiry - 1, {}},
        {"expiry equals now", "https://relay.example.org", code.expiry, fail(expired)},
        {"past expiry", "https://relay.example.org", code.expiry + 1, fail(expired)},
        {"other server", "https://relay.example.com", 0, fail(other)},
        {"empty own server", "", 0, fail(other)},
        {"blank own server", " / ", 0, fail(other)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Collected in a vector instead of a flag, so a callback run twice would fail the size
        // check below.
        std::vector<RelayJoin> joins;
        auto result = accept_connection_code(text, c.own_server, c.now, [&](RelayJoin j) { joins.push_back(j); });
        EXPECT_EQ(result, c.expected);
        if (c.expected) {
            ASSERT_EQ(joins.size(), 1u);
            EXPECT_EQ(joins[0].server, code.server);
            EXPECT_EQ(joins[0].meeting_id, code.meeting_id);
            EXPECT_EQ(joins[0].computer_key, code.computer_key);
            EXPECT_EQ(joins[0].accepted_at, c.now);
        } else {
            EXPECT_TRUE(joins.empty());
        }
    }
}

TEST(ConnectionCode, AcceptPassesParseErrorsThrough) {
    // "hello" has no prefix: the parser's own error must come back unchanged, and no join may
    // start.
    bool started = false;
    EXPECT_EQ(accept_connection_code("hello", "https://relay.example.org", 0, [&](RelayJoin) { started = true; }),
              fail(CoreError::rejected("not a Orva connection code")));
    EXPECT_FALSE(started);
}
