// Key derivation, sealed boxes and the Wallet-derived keys, the older-format openers, and the
// P-256 signing key of the passkey authenticator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// Makes sure libsodium and libgcrypt are initialised; every routine here calls it itself.
void init_crypto();

using Nonce24 = std::array<std::uint8_t, 24>;
using PublicKey32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSealOverhead = 40;  // 24-byte nonce + 16-byte tag

/// HKDF-SHA256 (RFC 5869) extract then expand to 32 bytes. No salt means 32 zero bytes.
Key32 hkdf_sha256_32(ByteView ikm, std::optional<ByteView> salt, ByteView info);

/// HMAC-SHA256 of `message` under `key` (any length).
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

/// SHA-256.
std::array<std::uint8_t, 32> sha256(ByteView bytes);

Result<Bytes> xchacha20poly1305_encrypt(const Key32& key, const Nonce24& nonce, ByteView plaintext, ByteView ad);
Result<SecretBytes> xchacha20poly1305_decrypt(const Key32& key, const Nonce24& nonce, ByteView ciphertext, ByteView ad);

/// A sealed box: 24 random nonce bytes, then XChaCha20-Poly1305 ciphertext and tag.
Result<Bytes> seal(const Key32& key, ByteView plaintext, ByteView ad);
/// `seal` into `out`, which must be exactly 40 bytes longer than `plaintext` (else `Format`), so a
/// caller can place boxes side by side in one buffer. `plaintext` may lie exactly where its
/// ciphertext goes (24 bytes into `out`) to seal in place; any other overlap is not allowed.
Status seal_into(const Key32& key, ByteView plaintext, ByteView ad, std::span<std::uint8_t> out);
/// `Format` for a box under 40 bytes, `Crypto` when the tag does not verify.
Result<SecretBytes> open_sealed(const Key32& key, ByteView box, ByteView ad);

/// 32 bytes from the system random source.
Key32 random_key32();
/// Fills `out` from the system random source.
void random_bytes(std::span<std::uint8_t> out);

Key32 wallet_x25519_secret(const Key32& wallet_secret);
PublicKey32 wallet_x25519_public(const Key32& wallet_secret);

/// An Ed25519 signing key (RFC 8032 seed) with its public key.
struct Ed25519SigningKey {
    Key32 seed;
    PublicKey32 public_key{};

    static Ed25519SigningKey from_seed(const Key32& seed);
    static Ed25519SigningKey generate();
    std::array<std::uint8_t, 64> sign(ByteView message) const;
};

/// True when `signature` is a valid Ed25519 signature of `message` by `public_key` (strict:
/// small-order keys and non-canonical signatures are refused).
bool ed25519_verify(const PublicKey32& public_key, ByteView message, const std::array<std::uint8_t, 64>& signature);

/// The Wallet's account key, which signs requests to the owner's relay.
Ed25519SigningKey derive_cloud_auth_key(const Key32& wallet_secret);

/// Opens a Portable drive's wrapped drive key (associated data "orva/ark-wrap/v1").
Result<Key32> unwrap_ark(ByteView box, const Key32& key);

/// Opens an item of the older two-layer form: a wrapped data key, then the data under it.
Result<SecretBytes> open_with_dek(const Key32& master_key, ByteView ad, ByteView wrapped_dek, ByteView data);

/// A P-256 ECDSA signing key: the scalar and its public point.
struct P256SigningKey {
    Key32 scalar;
    std::array<std::uint8_t, 32> public_x{};
    std::array<std::uint8_t, 32> public_y{};
    /// 0x04 || X || Y.
    std::array<std::uint8_t, 65> public_uncompressed() const;
};

/// True when the 32 bytes, read big-endian, are a usable P-256 private scalar: not zero and below
/// the group order.
bool is_valid_p256_scalar(const std::array<std::uint8_t, 32>& bytes);

/// The 32 bytes read as a big-endian scalar; `Crypto` for zero and for values not below the order.
Result<P256SigningKey> p256_signing_key_from_bytes(const std::array<std::uint8_t, 32>& bytes);

}  // namespace orva::core
