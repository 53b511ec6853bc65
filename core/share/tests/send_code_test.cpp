/*
 * Checks the text form of a send code in both directions, and the rule for which IPv4 addresses
 * count as local. Encoding a fixed sample and decoding it by hand pins the place of the fields in
 * the 63-byte record, while parsing is tried on loosely typed text and on damaged or foreign text.
 * The address test runs on its own and asks the same question with and without loopback.
 */
#include "share/send_code.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace orva::core;

namespace {

// The bytes differ from place to place, so a shifted or swapped field shows: the key runs 1, 8, 15
// and on, the id runs down from 200.
SendCode sample_code() {
    SendCode code;
    for (std::size_t i = 0; i < code.key.size(); ++i) code.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < code.transfer_id.size(); ++i) code.transfer_id[i] = static_cast<std::uint8_t>(200 - i);
    code.expiry = 0x0102030405060708;
    code.address = {192, 168, 1, 20};
    code.port = 51'234;
    return code;
}

// Wraps raw record bytes without encode_send_code, so that tests can produce wrong lengths and
// versions.
std::string code_of_record(const Bytes& record) { return std::string(kSendCodePrefix) + base32_encode(record); }

}  // namespace

TEST(SendCode, TheTextHoldsTheRecordInItsOrder) {
    auto text = encode_send_code(sample_code());
    // 63 bytes are 504 bits, which take 101 base32 letters of five bits without padding; the 7
    // characters of the prefix make 108.
    ASSERT_EQ(text.size(), 108u);
    ASSERT_TRUE(text.starts_with("ORVAN1:"));
    auto record = base32_decode(std::string_view(text).substr(7));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), 63u);
    EXPECT_EQ((*record)[0], 1);
    EXPECT_EQ((*record)[1], 0x01);  // expiry, big-endian
    EXPECT_EQ((*record)[8], 0x08);
    EXPECT_EQ((*record)[9], 1);  // the key's first byte
    EXPECT_EQ((*record)[41], 192);
    EXPECT_EQ((*record)[44], 20);
    EXPECT_EQ((*record)[45] * 256 + (*record)[46], 51'234);
    EXPECT_EQ((*record)[47], 200);
    EXPECT_EQ(parse_send_code(text), sample_code());
}

TEST(SendCode, ATypedCodeMayHaveSmallLettersAndWhiteSpace) {
    auto text = encode_send_code(sample_code());
    // The small letters cover the prefix too, and the white space falls inside the base32 part as
    // well as around it.
    std::string typed = "  " + ascii_lower(text.substr(0, 30)) + "\n " + text.substr(30, 40) + "\t" + text.substr(70) +
                        "\r\n";
    EXPECT_EQ(parse_send_code(typed), sample_code());
}

TEST(SendCode, RefusalsSayWhatIsWrong) {
    Bytes good(63, 0);
    good[0] = 1;
    Bytes version_two = good;
    version_two[0] = 2;
    struct Case {
        const char* what;
        std::string text;
        CoreError error;
    };
    // A wrong or unfinished prefix means the text is no send code at all; once the prefix matches,
    // faults in the record are reported as damage.
    const Case cases[] = {
        {"401 bytes, even of a good code", encode_send_code(sample_code()) + std::string(293, ' '),
         CoreError::format()},
        {"empty", "", CoreError::rejected("not a Orva send code")},
        {"the prefix alone", "ORVAN1", CoreError::rejected("not a Orva send code")},
        {"a connection code", "ORVA1:AAAAAAAA", CoreError::rejected("not a Orva send code")},
        {"nothing after the prefix", "ORVAN1:", CoreError::rejected("this send code is damaged")},
        {"not base32", "ORVAN1:AB1", CoreError::rejected("this send code is damaged")},
        {"62 bytes", code_of_record(Bytes(good.begin(), good.end() - 1)),
         CoreError::rejected("this send code is damaged")},
        {"64 bytes", code_of_record([&] {
             auto b = good;
             b.push_back(0);
             return b;
         }()),
         CoreError::rejected("this send code is damaged")},
        {"version 2", code_of_record(version_two), CoreError::rejected("this send code is damaged")},
    };
    for (const auto& c : cases) {
        auto parsed = parse_send_code(c.text);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
    // 108 + 292 = 400 characters still parse, so the limit counts white space and lies exactly
    // between this and the 401 above.
    EXPECT_TRUE(parse_send_code(encode_send_code(sample_code()) + std::string(292, ' ')));
}

TEST(PrivateAddress, OnlyLocalNetworksCount) {
    struct Case {
        const char* text;
        bool without_loopback;
        bool with_loopback;
    };
    // The rows sit on both sides of the range edges, such as 172.15 and 172.32 around 172.16 to
    // 172.31. Link-local 169.254 counts, and an IPv6 address does not, even one that maps a
    // private IPv4 address.
    const Case cases[] = {
        {"10.0.0.1", true, true},     {"10.255.255.255", true, true},
        {"172.16.0.1", true, true},   {"172.31.255.1", true, true},
        {"172.15.0.1", false, false}, {"172.32.0.1", false, false},
        {"192.168.1.20", true, true}, {"192.169.1.20", false, false},
        {"169.254.3.4", true, true},  {"169.253.3.4", false, false},
        {"127.0.0.1", false, true},   {"127.200.0.9", false, true},
        {"8.8.8.8", false, false},    {"0.0.0.0", false, false},
        {"fe80::1", false, false},    {"::ffff:192.168.1.1", false, false},
    };
    for (const auto& c : cases) {
        auto address = parse_ip_address(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(is_private_ipv4(*address, false), c.without_loopback) << c.text;
        EXPECT_EQ(is_private_ipv4(*address, true), c.with_loopback) << c.text;
    }
}
