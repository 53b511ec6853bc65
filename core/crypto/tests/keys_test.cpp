/*
 * Checks the key and sealing functions against published vectors, against libsodium called
 * directly, and against each other through round trips. The error kind matters in the refusal
 * tests: Format stands for a wrong length, Crypto for bytes that fail authentication or a scalar
 * out of range. The wallet tests build their inputs from seal and hkdf_sha256_32, so a break in
 * either of those shows up there too. The tests share no state, and each makes its own keys.
 */
#include "crypto/keys.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::array_from_hex;
using orva::test::from_hex;

// HKDF does not mix the output length into its blocks, so a 32-byte result equals the first 32
// bytes of the longer outputs listed for these cases.
TEST(Hkdf, Rfc5869Cases1To3) {
    struct Case {
        const char* ikm;
        const char* salt;  // nullptr: empty salt
        const char* info;
        const char* okm;  // first 32 bytes of the listed output
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
         "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
         "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
         "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", nullptr, "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        auto ikm = from_hex(c.ikm);
        auto salt = from_hex(c.salt ? c.salt : "");
        auto info = from_hex(c.info);
        auto okm = hkdf_sha256_32(ikm, ByteView(salt), info);
        EXPECT_EQ(hex_lower(okm.view()), c.okm);
    }
    // No salt is the same as an empty or an all-zero salt.
    auto ikm = from_hex("0b0b0b");
    // HMAC-SHA256 fills a short key with zeros up to its 64-byte block, so no salt and 32 zero
    // bytes give the same extraction key.
    Bytes zeros(32, 0);
    EXPECT_EQ(hkdf_sha256_32(ikm, std::nullopt, {}), hkdf_sha256_32(ikm, ByteView(zeros), {}));
}

TEST(SealedBox, EmptyPlaintextRoundTrip) {
    auto key = random_key32();
    auto box = seal(key, {}, as_bytes("ad")).value();
    // With no plaintext the box is only the 24-byte nonce and the 16-byte tag.
    EXPECT_EQ(box.size(), 40u);
    auto plain = open_sealed(key, box, as_bytes("ad"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

TEST(SealedBox, RefusesDamageAndWrongContext) {
    auto key = random_key32();
    auto box = seal(key, as_bytes("hello wallet"), as_bytes("orva/test/v1")).value();
    EXPECT_EQ(box.size(), 12u + 40u);
    // 39 bytes cannot hold a nonce and a tag, so this is refused as Format; the wrong context and
    // wrong key below have a valid length and fail authentication instead.
    EXPECT_EQ(open_sealed(key, ByteView(box).first(39), as_bytes("orva/test/v1")).error(), CoreError::format());
    EXPECT_EQ(open_sealed(key, box, as_bytes("orva/other/v1")).error(), CoreError::crypto());
    EXPECT_EQ(open_sealed(random_key32(), box, as_bytes("orva/test/v1")).error(), CoreError::crypto());
    // The 52 bytes are nonce (0 to 23), ciphertext (24 to 35) and tag (36 to 51). Flipping one bit
    // in any of them must fail, so no part of the box is left unauthenticated.
    for (std::size_t i = 0; i < box.size(); ++i) {
        auto damaged = box;
        damaged[i] ^= 0x01;
        EXPECT_EQ(open_sealed(key, damaged, as_bytes("orva/test/v1")).error(), CoreError::crypto()) << i;
    }
    // Each seal draws a fresh nonce, so the same key, text and context still give a different box.
    auto again = seal(key, as_bytes("hello wallet"), as_bytes("orva/test/v1")).value();
    EXPECT_NE(box, again);
}

TEST(SealedBox, XChaChaMatchesSealLayout) {
    auto key = random_key32();
    // Builds a box by hand as nonce followed by ciphertext and tag, which fixes the stored layout:
    // a change of order in open_sealed would make existing boxes unreadable.
    Nonce24 nonce{};
    nonce[23] = 7;
    auto ct = xchacha20poly1305_encrypt(key, nonce, as_bytes("abc"), as_bytes("x")).value();
    Bytes box(nonce.begin(), nonce.end());
    box.insert(box.end(), ct.begin(), ct.end());
    EXPECT_EQ(as_text(to_plain(open_sealed(key, box, as_bytes("x")).value())), "abc");
    EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, {}, {}));
    // 15 bytes is one short of the tag alone, so there is nothing to authenticate.
    EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, ByteView(ct).first(15), as_bytes("x")));
}

// Sealing into a caller's buffer: exactly 40 bytes more than the plaintext, and in place when the
// plaintext already sits where its ciphertext goes.
TEST(SealedBox, SealIntoChecksTheSizeAndSealsInPlace) {
    auto key = random_key32();
    auto text = to_bytes("an index of some length");
    // The text is 23 bytes, so the exact box size is 63; 62 and 64 are both refused, as a larger
    // buffer is not accepted either.
    Bytes short_box(text.size() + 39), long_box(text.size() + 41);
    EXPECT_EQ(seal_into(key, text, {}, short_box).error(), CoreError::format());
    EXPECT_EQ(seal_into(key, text, {}, long_box).error(), CoreError::format());

    Bytes box(text.size() + kSealOverhead);
    // The plaintext goes behind the 24 bytes kept for the nonce, exactly where its ciphertext will
    // be written, so input and output overlap completely.
    std::copy(text.begin(), text.end(), box.begin() + 24);
    ASSERT_TRUE(seal_into(key, ByteView(box).subspan(24, text.size()), as_bytes("ad"), box));
    // Guards against a seal that leaves the plaintext standing in the buffer, which the round trip
    // alone might not show.
    EXPECT_NE(Bytes(box.begin() + 24, box.begin() + 24 + static_cast<std::ptrdiff_t>(text.size())), text);
    auto opened = open_sealed(key, box, as_bytes("ad"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), text);
}

// The wallet's X25519 and Ed25519 keys are not stored but derived again from the secret, so the
// labels below are part of the format: changing one would change that key for every existing
// wallet.
TEST(WalletKeys, DerivedKeysAreStableAndConsistent) {
    Key32 secret(array_from_hex<32>("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392"));
    auto x_secret = wallet_x25519_secret(secret);
    PublicKey32 expected{};
    // Computes the public key with libsodium directly, so the expected value does not come from
    // the function under test.
    crypto_scalarmult_curve25519_base(expected.data(), x_secret.data());
    EXPECT_EQ(wallet_x25519_public(secret), expected);
    EXPECT_EQ(wallet_x25519_public(secret), wallet_x25519_public(secret));
    EXPECT_EQ(x_secret, hkdf_sha256_32(secret.view(), std::nullopt, as_bytes("orva/wallet-x25519/v1")));

    auto account = derive_cloud_auth_key(secret);
    // The separate label gives the signing seed a value unrelated to the X25519 secret, though
    // both come from the same wallet secret.
    EXPECT_EQ(account.seed, hkdf_sha256_32(secret.view(), std::nullopt, as_bytes("orva/cloud-auth/v1")));
    EXPECT_EQ(account.public_key, derive_cloud_auth_key(secret).public_key);
    auto signature = account.sign(as_bytes("request"));
    EXPECT_TRUE(ed25519_verify(account.public_key, as_bytes("request"), signature));
    EXPECT_FALSE(ed25519_verify(account.public_key, as_bytes("requesT"), signature));
}

TEST(WalletKeys, UnwrapArkWantsExactly32Bytes) {
    auto key = random_key32();
    auto drive_key = random_key32();
    auto box = seal(key, drive_key.view(), as_bytes("orva/ark-wrap/v1")).value();
    EXPECT_EQ(unwrap_ark(box, key).value(), drive_key);
    // These boxes are sealed with the right key and label, so they open correctly and only the
    // length check on the plaintext can refuse them.
    for (std::size_t n : {31u, 33u}) {
        Bytes plain(n, 9);
        EXPECT_EQ(unwrap_ark(seal(key, plain, as_bytes("orva/ark-wrap/v1")).value(), key).error(), CoreError::format());
    }
    EXPECT_EQ(unwrap_ark(seal(key, drive_key.view(), as_bytes("other")).value(), key).error(), CoreError::crypto());
    EXPECT_EQ(unwrap_ark(Bytes(39, 0), key).error(), CoreError::format());
}

// Two layers have to open in turn: the master key gives a wrapping key through HKDF, that key
// opens the wrapped data key, and the data key opens the data. Both boxes are bound to the same
// context.
TEST(WalletKeys, OpenWithDek) {
    auto master = random_key32();
    auto wrap_key = hkdf_sha256_32(master.view(), std::nullopt, as_bytes("orva/dek-wrap/v1"));
    auto dek = random_key32();
    const auto ad = as_bytes("wallet/notes");
    auto wrapped = seal(wrap_key, dek.view(), ad).value();
    auto data = seal(dek, as_bytes("note text"), ad).value();
    EXPECT_EQ(as_text(to_plain(open_with_dek(master, ad, wrapped, data).value())), "note text");

    EXPECT_EQ(open_with_dek(master, ad, Bytes(39, 0), data).error(), CoreError::format());
    EXPECT_EQ(open_with_dek(master, ad, wrapped, Bytes(39, 0)).error(), CoreError::format());
    EXPECT_EQ(open_with_dek(master, as_bytes("other"), wrapped, data).error(), CoreError::crypto());
    // Another master key derives another wrapping key, so this already fails at the first layer.
    EXPECT_EQ(open_with_dek(random_key32(), ad, wrapped, data).error(), CoreError::crypto());
    // An authentic box holding 31 bytes opens, but cannot serve as a data key, hence Format and
    // not Crypto.
    auto short_dek = seal(wrap_key, Bytes(31, 1), ad).value();
    EXPECT_EQ(open_with_dek(master, ad, short_dek, data).error(), CoreError::format());
    // The wrapped key is intact here, so the failure comes from the second layer, through the last
    // byte of its tag.
    auto damaged = data;
    damaged.back() ^= 1;
    EXPECT_EQ(open_with_dek(master, ad, wrapped, damaged).error(), CoreError::crypto());
}

TEST(P256, Rfc6979A25KeyGivesListedPublicKey) {
    auto key = p256_signing_key_from_bytes(
        array_from_hex<32>("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_lower(key->public_x), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    EXPECT_EQ(hex_lower(key->public_y), "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    // 0x04 is the SEC1 marker for an uncompressed point, with both coordinates following it.
    EXPECT_EQ(key->public_uncompressed()[0], 0x04);
}

// A private scalar must lie between 1 and the group order minus 1. Zero, the order itself and all
// 0xFF are refused; both ends of the range are accepted.
TEST(P256, RefusesScalarsOutsideTheGroup) {
    const char* order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
    EXPECT_EQ(p256_signing_key_from_bytes({}).error(), CoreError::crypto());
    EXPECT_EQ(p256_signing_key_from_bytes(array_from_hex<32>(order)).error(), CoreError::crypto());
    std::array<std::uint8_t, 32> all_ff;
    all_ff.fill(0xFF);
    EXPECT_EQ(p256_signing_key_from_bytes(all_ff).error(), CoreError::crypto());
    auto below = array_from_hex<32>(order);
    // The order ends in 0x51, so lowering the last byte to 0x50 gives order minus 1 without a
    // borrow.
    below[31] -= 1;
    EXPECT_TRUE(p256_signing_key_from_bytes(below));
    // Multiplying by 1 leaves the curve's base point, whose x coordinate is known.
    std::array<std::uint8_t, 32> one{};
    one[31] = 1;
    auto generator = p256_signing_key_from_bytes(one);
    ASSERT_TRUE(generator);
    EXPECT_EQ(hex_lower(generator->public_x), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}
