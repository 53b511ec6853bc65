/*
 * Checks the viewer's hand-called primitives (SHA-256, HMAC, HKDF, ChaCha20, HChaCha20, Poly1305)
 * against fixed published answers, then the XChaCha20-Poly1305 open call that decrypts and
 * authenticates a sealed message. Small helpers turn hex digits, strings and counting patterns
 * into byte vectors, so inputs and expected values compare directly. The last test uses libsodium
 * as an independent sealer over random data, and checks that altered messages are refused with the
 * output buffer left as it was. The tests share no state.
 */
#include "viewer_crypto.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace orva::viewer;

namespace {

// Joins digits in pairs, the high one first: "ba" becomes 11 * 16 + 10 = 186. A last digit without
// a partner is dropped.
std::vector<u8> hex(std::string_view text) {
    std::vector<u8> out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        // Skipping keeps a pending high digit, so a separator may even fall inside a pair.
        // Uppercase digits are skipped as well, so vectors must be lowercase.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<u8>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::vector<u8> text(std::string_view s) { return {s.begin(), s.end()}; }

// The cast wraps past 255. A start of 0x80 with n = 32 gives 0x80 to 0x9f.
std::vector<u8> counting(std::size_t n, u8 from = 0) {
    std::vector<u8> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(from + i);
    return out;
}

std::vector<u8> sha256_of(const std::vector<u8>& data) {
    Sha256 s;
    sha256_init(s);
    // Fed in uneven pieces, so the block buffering is exercised too.
    for (std::size_t at = 0; at < data.size(); at += 7) {
        // The last piece is shorter when the size is no multiple of 7; "abc" goes in as one piece
        // of 3. Empty data skips the loop, so the hash is finished straight after init.
        sha256_update(s, data.data() + at, std::min<std::size_t>(7, data.size() - at));
    }
    std::vector<u8> out(32);
    sha256_final(s, out.data());
    return out;
}

}  // namespace

TEST(ViewerCrypto, Sha256AndHmacMatchTheirPublicVectors) {
    EXPECT_EQ(sha256_of(text("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(sha256_of(text("")), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // At 56 bytes, the message plus the 0x80 marker and the 8-byte length needs 65 bytes, so the
    // padding spills into a second 64-byte block.
    EXPECT_EQ(sha256_of(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
    // RFC 4231 cases 1 and 6 (a key longer than the block).
    std::vector<u8> mac(32);
    const auto key1 = std::vector<u8>(20, 0x0b);
    const auto message1 = text("Hi There");
    hmac_sha256(key1.data(), key1.size(), message1.data(), message1.size(), mac.data());
    EXPECT_EQ(mac, hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    const auto key6 = std::vector<u8>(131, 0xaa);
    const auto message6 = text("Test Using Larger Than Block-Size Key - Hash Key First");
    hmac_sha256(key6.data(), key6.size(), message6.data(), message6.size(), mac.data());
    EXPECT_EQ(mac, hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

TEST(ViewerCrypto, HkdfMatchesRfc5869WithoutSaltOrInfo) {
    const auto ikm = std::vector<u8>(22, 0x0b);
    std::vector<u8> out(32);
    hkdf_sha256_32(ikm.data(), ikm.size(), nullptr, 0, out.data());
    // The RFC lists 42 bytes of output for this case; these are the first 32, which HKDF yields
    // whatever the total length asked for.
    EXPECT_EQ(out, hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

TEST(ViewerCrypto, ChaChaAndPoly1305MatchRfc8439) {
    const auto key = counting(32);
    const auto nonce = hex("000000090000004a00000000");
    std::vector<u8> block(64);
    // The 1 is the block counter, which is part of the cipher's input, so another value would give
    // a different block.
    chacha20_block(key.data(), 1, nonce.data(), block.data());
    EXPECT_EQ(block, hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));

    const auto poly_key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    // These 34 bytes make two full 16-byte Poly1305 blocks and a 2-byte remainder, so the short
    // final block is covered.
    const auto message = text("Cryptographic Forum Research Group");
    std::vector<u8> tag(16);
    poly1305(poly_key.data(), message.data(), message.size(), tag.data());
    EXPECT_EQ(tag, hex("a8061dc1305136c6c22b8baf0c0127a9"));

    std::vector<u8> subkey(32);
    // HChaCha20 takes 16 nonce bytes, where the block function above takes 12.
    const auto h_nonce = hex("000000090000004a0000000031415927");
    hchacha20(key.data(), h_nonce.data(), subkey.data());
    EXPECT_EQ(subkey, hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

TEST(ViewerCrypto, XChaChaOpenMatchesTheDraftVector) {
    const auto plaintext = text(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto key = counting(32, 0x80);
    const auto nonce = counting(24, 0x40);
    // The ciphertext comes first and the 16-byte tag, the last row here, follows it, so the sealed
    // size is the plaintext size plus 16.
    const auto sealed = hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
        "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13"
        "b52e"
        "c0875924c1c7987947deafd8780acf49");
    std::vector<u8> opened(plaintext.size());
    ASSERT_TRUE(xchacha20poly1305_open(key.data(), nonce.data(), sealed.data(), sealed.size(), ad.data(), ad.size(),
                                       opened.data()));
    EXPECT_EQ(opened, plaintext);
}

TEST(ViewerCrypto, XChaChaOpenAgreesWithLibsodiumAndRefusesAnyChange) {
    // sodium_init returns 1 when the library was already initialised and -1 on failure, so any
    // non-negative result will do.
    ASSERT_GE(sodium_init(), 0);
    // The lengths sit on and around the 16-byte Poly1305 and 64-byte ChaCha20 block edges, with
    // longer runs of many blocks at the end.
    for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 65'536 + 3}) {
        SCOPED_TRACE(length);
        // One byte more than used, so that even an empty text has an address to pass to libsodium.
        std::vector<u8> key(32), nonce(24), plain(length + 1), ad(length % 23 + 1);
        randombytes_buf(key.data(), key.size());
        randombytes_buf(nonce.data(), nonce.size());
        randombytes_buf(plain.data(), plain.size());
        randombytes_buf(ad.data(), ad.size());
        plain.pop_back();
        ad.pop_back();
        std::vector<u8> sealed(length + 16);
        // The first null declines the reported output length; the second is the secret nonce
        // argument, which this construction doesn't use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), ad.data(),
                                                   ad.size(), nullptr, nonce.data(), key.data());
        std::vector<u8> opened(length, 0xEE);
        ASSERT_TRUE(xchacha20poly1305_open(key.data(), nonce.data(), sealed.data(), sealed.size(), ad.data(), ad.size(),
                                           opened.data()));
        EXPECT_EQ(opened, plain);

        // First byte, middle, and last byte of the tag. For length 0 all of them fall in the tag,
        // since there is no ciphertext.
        for (std::size_t at : {std::size_t{0}, length / 2, length + 15}) {
            if (at >= sealed.size()) continue;
            // A fresh copy each round keeps it to a single flipped bit per attempt.
            auto changed = sealed;
            changed[at] ^= 0x80;
            std::vector<u8> untouched(length, 0xEE);
            EXPECT_FALSE(xchacha20poly1305_open(key.data(), nonce.data(), changed.data(), changed.size(), ad.data(),
                                                ad.size(), untouched.data()));
            EXPECT_EQ(untouched, std::vector<u8>(length, 0xEE)) << "nothing is written before the tag verifies";
        }
    }
}
