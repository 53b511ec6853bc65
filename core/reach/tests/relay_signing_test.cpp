#include "reach/relay_signing.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/hex.hpp"

namespace orva::core {
namespace {

Ed25519SigningKey sample_account() {
    std::array<std::uint8_t, 32> seed;
    seed.fill(7);
    return Ed25519SigningKey::from_seed(Key32(seed));
}

TEST(RelayHomeId, FirstSixteenBytesOfTheLabelledHash) {
    PublicKey32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    Bytes input = to_bytes("orva/relay-home/v1");
    ASSERT_EQ(input.size(), 18u);
    input.insert(input.end(), key.begin(), key.end());
    auto digest = sha256(input);
    RelayId expected;
    std::copy_n(digest.begin(), 16, expected.begin());
    EXPECT_EQ(relay_home_id(key), expected);
    key[31] ^= 1;
    EXPECT_NE(relay_home_id(key), expected);
}

TEST(RelayCanonicalText, SixLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(relay_canonical_text("GET", "/v1/a/00/relay/11", {}, 1700000000, "abc"),
              "orva-cloud/v1\nGET\n/v1/a/00/relay/11\n1700000000\nabc\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(relay_canonical_text("GET", "/p", as_bytes("x"), 0, ""),
              "orva-cloud/v1\nGET\n/p\n0\n\n2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(SignRelayRequest, FourHeadersInOrderThatVerify) {
    auto account = sample_account();
    auto headers = sign_relay_request(account, "GET", "/v1/a/h/relay/i", {}, 42, "n0nce");
    EXPECT_EQ(headers[0].name, "x-orva-key");
    EXPECT_EQ(headers[0].value, hex_lower(account.public_key));
    EXPECT_EQ(headers[1].name, "x-orva-time");
    EXPECT_EQ(headers[1].value, "42");
    EXPECT_EQ(headers[2].name, "x-orva-nonce");
    EXPECT_EQ(headers[2].value, "n0nce");
    EXPECT_EQ(headers[3].name, "x-orva-sig");
    ASSERT_EQ(headers[3].value.size(), 128u);
    auto signature = test::array_from_hex<64>(headers[3].value);
    auto text = relay_canonical_text("GET", "/v1/a/h/relay/i", {}, 42, "n0nce");
    EXPECT_TRUE(ed25519_verify(account.public_key, as_bytes(text), signature));
    EXPECT_FALSE(ed25519_verify(account.public_key,
                                as_bytes(relay_canonical_text("GET", "/v1/a/h/relay/j", {}, 42, "n0nce")), signature));
}

}  // namespace
}  // namespace orva::core
