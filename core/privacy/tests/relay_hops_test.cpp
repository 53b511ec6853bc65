/*
 * Checks how relay hop addresses and tokens are parsed, compared, stored as bytes and shown as
 * JSON. Text goes through parse_hop_address into a hop, two hops through check_hops_differ into
 * settings, and settings on to encode_hop_settings or hop_settings_json. The helper record lays
 * out bytes by hand, so the encoder is held to a fixed layout and not just to its own decoder, and
 * damaged records can be built for the decoder to refuse.
 */
#include "privacy/relay_hops.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

namespace {

// Sits on the lower length limit: RefusalsCarryTheirTexts has a token of 15 characters refused.
const std::string kToken = "abcdefghijklmnop";  // 16 characters
const std::string kOtherToken = "ABCDEFGHIJKLMNOPqrst";

// Takes the value without a check, so use it only with an address and token that must parse;
// refusals are tested through parse_hop_address itself.
RelayHop hop(std::string address, std::string token = kToken) { return parse_hop_address(address, token).value(); }

/// A record with exactly these four texts, as `encode_hop_settings` lays them out.
Bytes record(std::uint8_t on, std::initializer_list<std::string_view> texts) {
    // The number of texts is not enforced, which lets the refusal tests build records with three
    // texts or none.
    Bytes out;
    put_text(out, "ORRT1");
    put_u8(out, on);
    for (auto text : texts) put_bytes16(out, as_bytes(text));
    return out;
}

}  // namespace

TEST(RelayHops, AddressesAreTrimmedLowerCasedAndCanonical) {
    // Spaces and the tab go from both ends, the host is lower-cased, and the closing slashes are
    // dropped. Port 443 stays in the parsed hop but is left out of its text, while 8443 has to be
    // written.
    auto parsed = parse_hop_address("  https://Hop.EXAMPLE:443//  ", "  " + kToken + "\t");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(parsed->host, "hop.example");
    EXPECT_EQ(parsed->port, 443);
    EXPECT_EQ(parsed->token.view(), kToken);
    EXPECT_EQ(hop_address_text(*parsed), "https://hop.example");
    EXPECT_EQ(hop_address_text(hop("https://hop.example:8443")), "https://hop.example:8443");
}

TEST(RelayHops, RefusalsCarryTheirTexts) {
    // 8 bytes of scheme, 287 of host and 6 of ending make 301.
    const std::string too_long = "https://" + std::string(287, 'a') + ".com:1";  // 301 bytes
    ASSERT_EQ(too_long.size(), 301u);
    struct Case {
        std::string address, token, refusal;
    };
    const std::string bad_token = "a relay hop's token is 16 to 256 letters, digits or -._~+/=";
    // The two http cases differ only in the port: with one the owner is told to use https, without
    // one the text is no hop address at all. The token cases step just outside each limit, 15 and
    // 257 characters, then put a space and an exclamation mark into tokens of allowed length.
    std::vector<Case> cases = {
        {too_long, kToken, "that relay address is too long"},
        {"http://hop.example:8080", kToken, "a relay hop must use https"},
        {"http://hop.example", kToken, "not a relay hop address"},
        {"hop.example", kToken, "not a relay hop address"},
        {"https://", kToken, "not a relay hop address"},
        {"https://hop.example", std::string(15, 'a'), bad_token},
        {"https://hop.example", std::string(257, 'a'), bad_token},
        {"https://hop.example", "abcdefgh ijklmnop", bad_token},
        {"https://hop.example", "abcdefghijklmnop!", bad_token},
    };
    for (const auto& c : cases) {
        auto parsed = parse_hop_address(c.address, c.token);
        ASSERT_FALSE(parsed.has_value()) << c.address << " " << c.token;
        EXPECT_TRUE(parsed.error().is_rejected(c.refusal)) << c.address << ": " << parsed.error().debug();
    }
    // Sixteen characters, all of them punctuation: the shortest length and every permitted mark in
    // one token. The next line takes the longest length, 256.
    EXPECT_TRUE(parse_hop_address("https://hop.example", "-._~+/=-._~+/=-.").has_value());
    EXPECT_TRUE(parse_hop_address("https://hop.example", std::string(256, 'Z')).has_value());
}

TEST(RelayHops, TheTwoHopsMustBeDifferentServers) {
    // Host case, an explicit 443 and another token do not make a different server. Another port
    // does, as the second pair shows.
    auto same = check_hops_differ(true, hop("https://a.example"), hop("https://A.example:443", kOtherToken));
    ASSERT_FALSE(same.has_value());
    EXPECT_TRUE(same.error().is_rejected("the two relay hops must be different servers"));
    auto ports = check_hops_differ(false, hop("https://a.example"), hop("https://a.example:8443"));
    ASSERT_TRUE(ports.has_value());
    // The on argument is stored as a byte, false as 0 and true as 1, even though it plays no part
    // in the comparison.
    EXPECT_EQ(ports->on, 0);
}

TEST(RelayHops, RecordRoundTrip) {
    auto settings = check_hops_differ(true, hop(" https://ONE.example:443/ "),
                                      hop("https://two.example:8443", kOtherToken));
    ASSERT_TRUE(settings.has_value());
    auto bytes = encode_hop_settings(*settings).value();
    // The stored text is the canonical one: the spaces, capitals, 443 and slash typed for the
    // first hop are gone, and 8443 is kept for the second.
    EXPECT_EQ(to_plain(bytes), record(1, {"https://one.example", kToken, "https://two.example:8443", kOtherToken}));
    auto back = decode_hop_settings(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(back->on, 1);
    EXPECT_FALSE(routes_differ({back->first, back->second}, {settings->first, settings->second}));
}

TEST(RelayHops, RecordsNotInCanonicalFormAreRefused) {
    const std::string two = "https://two.example";
    // Each record spoils one thing. The first four are spellings that parsing typed text would
    // tidy up, but a stored record must already be tidy. The rest have the wrong scheme, the same
    // server twice, an on byte of 2, a missing fourth text and a token with a byte outside its
    // alphabet.
    std::vector<Bytes> records = {
        record(1, {"https://One.example", kToken, two, kOtherToken}),
        record(1, {"https://one.example:443", kToken, two, kOtherToken}),
        record(1, {"https://one.example/", kToken, two, kOtherToken}),
        record(1, {"https://one.example", " " + kToken, two, kOtherToken}),
        record(1, {"http://one.example:80", kToken, two, kOtherToken}),
        record(1, {"https://one.example", kToken, "https://one.example", kOtherToken}),
        record(2, {"https://one.example", kToken, two, kOtherToken}),
        record(1, {"https://one.example", kToken, two}),
        record(1, {"https://one.example", kToken, two, "bad\xff" + kToken}),
    };
    // Complete and valid up to the extra zero byte, so the decoder has to notice that input is
    // left over.
    auto trailing = record(0, {"https://one.example", kToken, two, kOtherToken});
    trailing.push_back(0);
    records.push_back(trailing);
    Bytes long_text = record(0, {});
    // The length written here agrees with the 301 bytes appended next, so this text is not itself
    // cut short.
    put_u16(long_text, 301);
    long_text.resize(long_text.size() + 301, 'a');
    records.push_back(long_text);
    records.push_back(Bytes{'O', 'R', 'R', 'T', '1'});
    records.push_back(record(0, {"https://one.example", kToken, two, kOtherToken}));
    // Alters one byte inside the leading tag of a record that is otherwise good.
    records.back()[4] = '2';
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto decoded = decode_hop_settings(records[i]);
        ASSERT_FALSE(decoded.has_value()) << "record " << i;
        // Whatever is wrong, a bad record must come out as the Format kind, not with the refusal
        // texts meant for typed input.
        EXPECT_EQ(decoded.error().kind(), CoreError::Kind::Format) << "record " << i;
    }
}

TEST(RelayHops, JsonShowsAddressesNeverTokens) {
    auto settings = check_hops_differ(false, hop("https://one.example"), hop("https://two.example:8443", kOtherToken));
    std::string json = hop_settings_json(*settings);
    // The exact match covers both tokens, since nothing but the switch and the two addresses may
    // appear.
    EXPECT_EQ(json, R"({"on":false,"first":"https://one.example","second":"https://two.example:8443"})");
    EXPECT_EQ(json.find(kToken), std::string::npos);
    settings->on = 1;
    EXPECT_TRUE(hop_settings_json(*settings).starts_with(R"({"on":true,)"));
    // json_escape adds the surrounding quotes itself, so callers must not add their own.
    EXPECT_EQ(json_escape(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(replace_byte("a.b.c", '.', "--"), "a--b--c");
}
