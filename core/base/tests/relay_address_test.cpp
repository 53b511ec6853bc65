/*
 * Pins down which relay addresses are accepted and how they split into host, port and a flag that
 * is true for https, and does the same for hex ids of 16 bytes. Each address goes through both the
 * parser and the yes-or-no check, so the two must agree on the listed rows.
 */
#include "base/relay_address.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

TEST(RelayAddress, Grammar) {
    struct Case {
        std::string text;
        std::optional<RelayAddress> expected;
    };
    const std::string host253(253, 'a');
    // An https address without a port gets 443. A written port may carry one plus sign and must
    // lie in 1 to 65535, with nothing after it, not even a slash. The length limit covers the
    // whole text: 8 bytes of scheme leave 192 for the host.
    const Case cases[] = {
        {"https://relay.example.org", RelayAddress{"relay.example.org", 443, true}},
        {"https://relay.example.org:8443", RelayAddress{"relay.example.org", 8443, true}},
        {"http://10.0.0.2:7000", RelayAddress{"10.0.0.2", 7000, false}},
        {"https://Relay.Example.ORG", RelayAddress{"Relay.Example.ORG", 443, true}},  // host keeps its case
        {"http://h:+80", RelayAddress{"h", 80, false}},
        {"http://h:65535", RelayAddress{"h", 65535, false}},
        {"http://h:65536", std::nullopt},
        {"http://h:0", std::nullopt},
        {"http://h:", std::nullopt},
        {"http://h:+", std::nullopt},
        {"http://h:++1", std::nullopt},
        {"http://relay.example.org", std::nullopt},  // a plain address must name its port
        {"https://relay.example.org:443/", std::nullopt},
        {"https://relay.example.org/", std::nullopt},
        {"HTTPS://relay.example.org", std::nullopt},
        {"ftp://relay.example.org:21", std::nullopt},
        {"https://-relay.org", std::nullopt},
        {"https://.relay.org", std::nullopt},
        {"https://re_lay.org", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443", std::nullopt},
        {"http://", std::nullopt},
        {"http:/", std::nullopt},
        {"https://" + std::string(192, 'a'), RelayAddress{std::string(192, 'a'), 443, true}},  // 200 bytes
        {"https://" + std::string(193, 'a'), std::nullopt},                                    // 201 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_relay_address(c.text), c.expected);
        EXPECT_EQ(is_relay_address(c.text), c.expected.has_value());
    }
}

TEST(RelayAddress, HexIds) {
    auto id = parse_hex_id("000102030405060708090a0b0c0d0eff");
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0], 0x00);
    // Byte 10 comes from the digits at offsets 20 and 21, here 0a.
    EXPECT_EQ((*id)[10], 0x0a);
    EXPECT_EQ((*id)[15], 0xff);
    EXPECT_FALSE(parse_hex_id("000102030405060708090A0B0C0D0EFF"));  // capitals refused
    // Thirty digits, then 34, then 32 with a "g" among them: length and alphabet are both strict.
    EXPECT_FALSE(parse_hex_id("000102030405060708090a0b0c0d0e"));
    EXPECT_FALSE(parse_hex_id("000102030405060708090a0b0c0d0eff00"));
    EXPECT_FALSE(parse_hex_id("000102030405060708090a0b0c0d0eg0"));
    EXPECT_FALSE(parse_hex_id(""));
}
