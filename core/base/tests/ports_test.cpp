#include "base/ports.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace orva::core;

TEST(Decimal, OneReaderForEveryNumber) {
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::uint64_t max;
        DecimalGrammar grammar;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"0", u32, {}, 0},
        {"42", u32, {}, 42},
        {"0000042", u32, {}, 42},  // leading zeros add nothing
        {"4294967295", u32, {}, u32},
        {"4294967296", u32, {}, std::nullopt},
        {"18446744073709551615", u64, {}, u64},
        {"18446744073709551616", u64, {}, std::nullopt},  // would wrap around
        {"99999999999999999999", u64, {}, std::nullopt},
        {"", u32, {}, std::nullopt},
        {"+7", u32, {}, std::nullopt},  // a sign only where the grammar allows one
        {"+7", u32, {.plus_sign = true}, 7},
        {"7", u32, {.plus_sign = true}, 7},
        {"+", u32, {.plus_sign = true}, std::nullopt},
        {"++7", u32, {.plus_sign = true}, std::nullopt},
        {"-7", u32, {.plus_sign = true}, std::nullopt},
        {" 7", u32, {}, std::nullopt},
        {"7 ", u32, {}, std::nullopt},
        {"7a", u32, {}, std::nullopt},
        {"0x7", u32, {}, std::nullopt},
        {"12345", u32, {.max_digits = 5}, 12345},
        {"012345", u32, {.max_digits = 5}, std::nullopt},              // the digit limit counts leading zeros
        {"+12345", u32, {.plus_sign = true, .max_digits = 5}, 12345},  // the sign is not a digit
        {"9", 8, {}, std::nullopt},
        {"8", 8, {}, 8},
        {"0", 0, {}, 0},
        {"1", 0, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_decimal(c.text, c.max, c.grammar), c.expected);
    }
}

// The four kinds of text that carry a port disagree on the sign, on 0 and on the digit count;
// each keeps its own grammar, and this table is where they differ.
TEST(Ports, EachKindOfTextKeepsItsGrammar) {
    using P = std::optional<std::uint16_t>;
    struct Case {
        const char* text;
        P relay, proxy, phone, typed;
    };
    const P no = std::nullopt;
    const Case cases[] = {
        {"80", 80, 80, 80, 80},    {"1", 1, 1, 1, 1},          {"65535", 65535, 65535, 65535, 65535},
        {"65536", no, no, no, no}, {"0", no, no, no, 0},  // only a typed address may name port 0
        {"+80", 80, no, no, 80},                          // a sign in what the owner types, not in a proxy request
        {"00080", 80, 80, 80, 80}, {"000080", 80, 80, no, 80},  // a phone's port has at most five digits
        {"", no, no, no, no},      {"+", no, no, no, no},      {"++80", no, no, no, no},
        {"-80", no, no, no, no},   {" 80", no, no, no, no},    {"80/", no, no, no, no},
        {"8o", no, no, no, no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_port(c.text, kRelayPort), c.relay);
        EXPECT_EQ(parse_port(c.text, kProxyPort), c.proxy);
        EXPECT_EQ(parse_port(c.text, kPhonePort), c.phone);
        EXPECT_EQ(parse_port(c.text, kTypedPort), c.typed);
    }
}

TEST(Ports, AddressAndPort) {
    struct Case {
        const char* text;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000"},
        {"192.168.1.20:00080", "192.168.1.20:80"},
        {"[::1]:7000", "[::1]:7000"},
        {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
        {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.01:80", std::nullopt},  // no leading zeros in an IPv4 part
        {"phone.local:80", std::nullopt},
        {":80", std::nullopt},
        {"::1:80", std::nullopt},          // IPv6 only in brackets
        {"[127.0.0.1]:80", std::nullopt},  // and IPv4 never in them
        {"[::1]", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[]:80", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_address_and_port(c.text, kPhonePort);
        ASSERT_EQ(parsed.has_value(), c.canonical.has_value());
        if (parsed) {
            EXPECT_EQ(address_and_port_text(*parsed), *c.canonical);
        }
    }
    auto v4 = parse_address_and_port("10.1.2.3:9", kPhonePort);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->address, IpAddress::v4(10, 1, 2, 3));
    EXPECT_EQ(v4->port, 9);
}
