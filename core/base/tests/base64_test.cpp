/*
 * Pins down the base64 writers and readers with fixed vectors, a table of refused and accepted
 * texts, and round trips of growing length. The standard alphabet is read in two modes, strict and
 * with leftover bits ignored, and the URL-safe alphabet is read without padding. The tests share
 * no state.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include "base/secret.hpp"

using namespace orva::core;

TEST(Base64, Rfc4648Vectors) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), to_bytes(plain));
        // These texts have no leftover bits set, so ignoring such bits must not change the result.
        EXPECT_EQ(base64_decode(encoded, LeftoverBits::Ignored), to_bytes(plain));
    }
}

TEST(Base64, TheUrlAlphabetWithoutPadding) {
    const std::uint8_t fb[] = {0xFB};
    EXPECT_EQ(base64_encode(fb), "+w==");
    EXPECT_EQ(base64url_encode(fb), "-w");
    // The bits regroup as 111110 111111 111110 111111, that is 62, 63, 62, 63: the two values for
    // which the alphabets use different characters.
    const std::uint8_t all[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(all), "+/+/");
    EXPECT_EQ(base64url_encode(all), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), Bytes(std::begin(all), std::end(all)));
    EXPECT_EQ(base64url_encode({}), "");
}

// The two standard readers differ only in the leftover bits; the URL-safe reader ignores them.
TEST(Base64, WhatEachReaderRefuses) {
    using B = std::optional<Bytes>;
    struct Case {
        const char* text;
        // The expected result of each reader for the same text; none means that the reader must
        // refuse it.
        B strict, lenient, url;
    };
    const B no = std::nullopt;
    const Case cases[] = {
        {"", Bytes{}, Bytes{}, Bytes{}},
        {"QQ==", Bytes{0x41}, Bytes{0x41}, no},  // "=" is not in the URL alphabet
        {"QR==", no, Bytes{0x41}, no},           // leftover bits set
        {"QR", no, no, Bytes{0x41}},
        {"QUI=", Bytes{0x41, 0x42}, Bytes{0x41, 0x42}, no},
        {"QUJ=", no, Bytes{0x41, 0x42}, no},
        {"QUJ", no, no, Bytes{0x41, 0x42}},
        {"Q===", no, no, no},  // three "="
        {"Q", no, no, no},     // one character left over
        {"QQ=", no, no, no},
        {"QQ=A", no, no, no},
        {"QQ==QUJD", no, no, no},  // padding only at the very end
        {" QQ==", no, no, no},     // no white space anywhere
        {"QQ==\n", no, no, no},
        {"Q-8=", no, no, no},  // one alphabet at a time
        {"Q+8", no, no, no},
        {"====", no, no, no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.strict);
        EXPECT_EQ(base64_decode(c.text, LeftoverBits::Ignored), c.lenient);
        EXPECT_EQ(base64url_decode(c.text), c.url);
    }
}

TEST(Base64, EveryLengthRoundTrips) {
    Bytes bytes;
    for (int n = 0; n < 70; ++n) {
        auto standard = base64_encode(bytes);
        // Each group of three bytes, full or not, takes four characters: 4 bytes give (4 + 2) / 3
        // * 4 = 8.
        EXPECT_EQ(standard.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(standard), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
        // Appending after the checks lets round n test exactly n bytes, starting from the empty
        // input. The cast wraps the values modulo 256: 250, then 31, then 68.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}
