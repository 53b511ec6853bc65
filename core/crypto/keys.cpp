/*
 * Wraps libsodium and libgcrypt for hashing, HKDF key derivation, authenticated encryption, and
 * Ed25519, X25519 and P-256 keys. Long-lived secrets are seldom used directly: a wallet or master
 * key goes through HKDF with a fixed label, and the result becomes a signing seed, an X25519
 * secret or a wrapping key. Sealed boxes carry their own random nonce in front, so the opening
 * functions need only the key and the same associated data. The libraries share process-wide state
 * that must be set up before use, which is why entry points run the one-time initialisation
 * themselves or reach it through a helper.
 */
#include "crypto/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gcrypt.h>

namespace orva::core {

namespace {

// These strings are part of the derivation: distinct labels turn one input key into unrelated
// outputs, and changing a label makes keys derived earlier unreproducible. The ARK label differs
// in use, being passed as associated data when opening a box rather than as HKDF info.
constexpr std::string_view kWalletX25519Label = "orva/wallet-x25519/v1";
constexpr std::string_view kCloudAuthLabel = "orva/cloud-auth/v1";
constexpr std::string_view kDekWrapLabel = "orva/dek-wrap/v1";
constexpr std::string_view kArkWrapLabel = "orva/ark-wrap/v1";

// Big-endian P-256 group order.
constexpr std::array<std::uint8_t, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// libsodium declares its pointer arguments non-null even for zero lengths; an empty span may
// carry a null pointer, so hand it a valid address instead.
const std::uint8_t* nonnull(ByteView bytes) {
    // Static so that the returned address stays valid after the call; the byte is never read,
    // because callers still pass a length of zero.
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

// Safe to call repeatedly and from several threads, since call_once makes late callers wait until
// the first run is done. Failure aborts the process, so callers have no error to handle.
void init_crypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library was already initialised, so only a negative
        // result is a failure.
        if (sodium_init() < 0) std::abort();
        // libgcrypt requires the version check before its other calls, and secure memory must be
        // configured before initialisation is declared finished.
        if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
    init_crypto();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, nonnull(key), key.size());
    crypto_auth_hmacsha256_update(&state, nonnull(message), message.size());
    std::array<std::uint8_t, 32> out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // The hash state holds material derived from the key, so it is wiped before the stack slot is
    // reused.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::array<std::uint8_t, 32> sha256(ByteView bytes) {
    init_crypto();
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), nonnull(bytes), bytes.size());
    return out;
}

// HKDF extract followed by a single expand step. One HMAC-SHA256 block is exactly the 32 bytes
// wanted, so the output is HMAC(prk, info followed by byte 1) and no further blocks are chained.
Key32 hkdf_sha256_32(ByteView ikm, std::optional<ByteView> salt, ByteView info) {
    init_crypto();
    static constexpr std::array<std::uint8_t, 32> zero_salt{};
    ByteView salt_bytes = salt ? *salt : ByteView(zero_salt);
    // The pseudorandom key goes straight into a self-wiping key, never into a plain temporary.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, nonnull(salt_bytes), salt_bytes.size());
    crypto_auth_hmacsha256_update(&state, nonnull(ikm), ikm.size());
    Key32 prk;
    crypto_auth_hmacsha256_final(&state, prk.data());

    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, nonnull(info), info.size());
    const std::uint8_t counter = 1;
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    Key32 okm;
    crypto_auth_hmacsha256_final(&state, okm.data());
    sodium_memzero(&state, sizeof state);
    return okm;
}

Result<Bytes> xchacha20poly1305_encrypt(const Key32& key, const Nonce24& nonce, ByteView plaintext, ByteView ad) {
    init_crypto();
    Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, nonnull(plaintext), plaintext.size(),
                                                   nonnull(ad), ad.size(), nullptr, nonce.data(), key.data()) != 0) {
        return fail(CoreError::crypto());
    }
    out.resize(written);
    return out;
}

Result<SecretBytes> xchacha20poly1305_decrypt(const Key32& key, const Nonce24& nonce, ByteView ciphertext,
                                              ByteView ad) {
    init_crypto();
    // Without this check the unsigned subtraction below would wrap to a huge size. It also
    // guarantees a non-empty ciphertext, so its pointer needs no substitution.
    if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail(CoreError::crypto());
    SecretBytes out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                   nonnull(ad), ad.size(), nonce.data(), key.data()) != 0) {
        return fail(CoreError::crypto());
    }
    out.resize(written);
    return out;
}

Result<Bytes> seal(const Key32& key, ByteView plaintext, ByteView ad) {
    Bytes out(kSealOverhead + plaintext.size());
    ORVA_TRY(seal_into(key, plaintext, ad, out));
    return out;
}

// Writes a 24-byte nonce, then the ciphertext, then a 16-byte tag; a 32-byte plaintext therefore
// takes 24 + 32 + 16 = 72 bytes. The size must match exactly, otherwise nothing is written and a
// format error is returned.
Status seal_into(const Key32& key, ByteView plaintext, ByteView ad, std::span<std::uint8_t> out) {
    init_crypto();
    if (out.size() != kSealOverhead + plaintext.size()) return fail(CoreError::format());
    // The nonce must be in place first, because the encryption reads it back from the start of the
    // output.
    randombytes_buf(out.data(), 24);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &written, nonnull(plaintext), plaintext.size(),
                                                   nonnull(ad), ad.size(), nullptr, out.data(), key.data()) != 0) {
        return fail(CoreError::crypto());
    }
    return {};
}

// Reverses seal_into. A box too short to hold nonce and tag gives a format error, while a wrong
// key, altered bytes or different associated data all give the same crypto error.
Result<SecretBytes> open_sealed(const Key32& key, ByteView box, ByteView ad) {
    init_crypto();
    if (box.size() < kSealOverhead) return fail(CoreError::format());
    SecretBytes out(box.size() - kSealOverhead);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, box.data() + 24, box.size() - 24,
                                                   nonnull(ad), ad.size(), box.data(), key.data()) != 0) {
        return fail(CoreError::crypto());
    }
    return out;
}

void random_bytes(std::span<std::uint8_t> out) {
    init_crypto();
    if (out.empty()) return;
    randombytes_buf(out.data(), out.size());
}

Key32 random_key32() {
    Key32 key;
    random_bytes(key.span());
    return key;
}

Key32 wallet_x25519_secret(const Key32& wallet_secret) {
    return hkdf_sha256_32(wallet_secret.view(), std::nullopt, as_bytes(kWalletX25519Label));
}

PublicKey32 wallet_x25519_public(const Key32& wallet_secret) {
    Key32 secret = wallet_x25519_secret(wallet_secret);
    PublicKey32 public_key{};
    // X25519 clamps the scalar internally, so any 32 bytes from HKDF serve as a secret.
    crypto_scalarmult_curve25519_base(public_key.data(), secret.data());
    return public_key;
}

Ed25519SigningKey Ed25519SigningKey::from_seed(const Key32& seed) {
    init_crypto();
    Ed25519SigningKey key;
    key.seed = seed;
    // The expanded form is needed only to obtain the public key; the key object keeps just the
    // seed, and sign expands it again.
    SecretArray<64> expanded;
    crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), seed.data());
    return key;
}

Ed25519SigningKey Ed25519SigningKey::generate() { return from_seed(random_key32()); }

std::array<std::uint8_t, 64> Ed25519SigningKey::sign(ByteView message) const {
    init_crypto();
    SecretArray<64> expanded;
    PublicKey32 public_copy{};
    crypto_sign_seed_keypair(public_copy.data(), expanded.data(), seed.data());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, nonnull(message), message.size(), expanded.data());
    return signature;
}

bool ed25519_verify(const PublicKey32& public_key, ByteView message, const std::array<std::uint8_t, 64>& signature) {
    init_crypto();
    return crypto_sign_verify_detached(signature.data(), nonnull(message), message.size(), public_key.data()) == 0;
}

Ed25519SigningKey derive_cloud_auth_key(const Key32& wallet_secret) {
    return Ed25519SigningKey::from_seed(hkdf_sha256_32(wallet_secret.view(), std::nullopt, as_bytes(kCloudAuthLabel)));
}

Result<Key32> unwrap_ark(ByteView box, const Key32& key) {
    auto plain = ORVA_TRY(open_sealed(key, box, as_bytes(kArkWrapLabel)));
    if (plain.size() != 32) return fail(CoreError::format());
    return Key32(ByteView(plain));
}

// Opens two layers: the master key yields a wrapping key, that opens the data key, and the data
// key opens the payload. Both layers are bound to the same associated data, so a wrapped key or
// payload sealed under another value is rejected.
Result<SecretBytes> open_with_dek(const Key32& master_key, ByteView ad, ByteView wrapped_dek, ByteView data) {
    Key32 wrap_key = hkdf_sha256_32(master_key.view(), std::nullopt, as_bytes(kDekWrapLabel));
    if (wrapped_dek.size() < kSealOverhead) return fail(CoreError::format());
    auto dek_bytes = ORVA_TRY(open_sealed(wrap_key, wrapped_dek, ad));
    if (dek_bytes.size() != 32) return fail(CoreError::format());
    Key32 dek{ByteView(dek_bytes)};
    if (data.size() < kSealOverhead) return fail(CoreError::format());
    return open_sealed(dek, data, ad);
}

std::array<std::uint8_t, 65> P256SigningKey::public_uncompressed() const {
    std::array<std::uint8_t, 65> out{};
    out[0] = 0x04;
    std::memcpy(out.data() + 1, public_x.data(), 32);
    std::memcpy(out.data() + 33, public_y.data(), 32);
    return out;
}

bool is_valid_p256_scalar(const std::array<std::uint8_t, 32>& bytes) {
    // Accepts 1 up to the order minus one. With equal-length big-endian arrays, byte-wise order
    // equals numeric order: the order itself, ending in 0x51, is refused, while the same bytes
    // ending in 0x50 pass.
    bool zero = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
    // Big-endian comparison against the group order.
    bool below_order = std::lexicographical_compare(bytes.begin(), bytes.end(), kP256Order.begin(), kP256Order.end());
    return !zero && below_order;
}

Result<P256SigningKey> p256_signing_key_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
    init_crypto();
    if (!is_valid_p256_scalar(bytes)) return fail(CoreError::crypto());

    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, nullptr, "NIST P-256") != 0) return fail(CoreError::crypto());
    gcry_mpi_t d = nullptr;
    if (gcry_mpi_scan(&d, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
        gcry_ctx_release(ctx);
        return fail(CoreError::crypto());
    }
    // The final argument asks for a copy of the generator, which is why it is released below along
    // with the other objects.
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
    gcry_mpi_point_t q = gcry_mpi_point_new(0);
    gcry_mpi_ec_mul(q, d, g, ctx);
    gcry_mpi_t x = gcry_mpi_new(0);
    gcry_mpi_t y = gcry_mpi_new(0);
    bool ok = gcry_mpi_ec_get_affine(x, y, q, ctx) == 0;

    P256SigningKey key;
    auto export_coordinate = [](gcry_mpi_t value, std::array<std::uint8_t, 32>& out) {
        std::array<std::uint8_t, 33> buffer{};
        std::size_t written = 0;
        if (gcry_mpi_print(GCRYMPI_FMT_USG, buffer.data(), buffer.size(), &written, value) != 0 || written > 32)
            return false;
        out.fill(0);
        // libgcrypt drops leading zero bytes, so a coordinate may come out shorter than 32 bytes.
        // It is right-aligned: 31 written bytes start at offset 1, leaving a zero in front.
        std::memcpy(out.data() + (32 - written), buffer.data(), written);
        return true;
    };
    ok = ok && export_coordinate(x, key.public_x) && export_coordinate(y, key.public_y);
    // Failures above only clear ok, so the releases run on both outcomes before the result is
    // checked.
    gcry_mpi_release(x);
    gcry_mpi_release(y);
    gcry_mpi_point_release(q);
    gcry_mpi_point_release(g);
    gcry_mpi_release(d);
    gcry_ctx_release(ctx);
    if (!ok) return fail(CoreError::crypto());
    key.scalar = Key32(bytes);
    return key;
}

}  // namespace orva::core
