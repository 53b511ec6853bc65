// The Noise protocol engine of the link: Noise_XX_25519_ChaChaPoly_SHA256 and nothing else,
// over libsodium's X25519, ChaCha20-Poly1305 (IETF) and SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The largest Noise message, handshake or transport.
inline constexpr std::size_t kNoiseMaxMessage = 65535;
/// The authentication tag every encrypted part carries.
inline constexpr std::size_t kNoiseTagSize = 16;

/// The X25519 public key of a private key.
PublicKey32 x25519_public_key(const Key32& private_key);

/// The key pair a handshake makes for itself alone. A handshake takes it by move, so one pair
/// never serves two handshakes, and its private half wipes itself once used.
struct NoiseEphemeral {
    Key32 private_key;
    PublicKey32 public_key{};
};

/// A fresh ephemeral key pair from the system random source.
NoiseEphemeral new_noise_ephemeral();

/// The two keys of a finished handshake. Nonces are given with every message, so one copy
/// serves a writer and a reader on different threads without a lock.
class NoiseTransportState {
public:
    NoiseTransportState(Key32 send_key, Key32 receive_key)
        : send_key_(std::move(send_key)), receive_key_(std::move(receive_key)) {}

    /// Encrypts `plaintext` with `nonce` into `out`, which must hold plaintext plus 16 bytes.
    /// `Crypto` when `out` has the wrong size or the nonce is the reserved 2^64 - 1.
    Status encrypt(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> out) const;
    /// Decrypts `ciphertext` with `nonce` into `out`, which must hold ciphertext less 16 bytes and
    /// may start where `ciphertext` starts (in place). `Crypto` when the tag does not verify.
    Status decrypt(std::uint64_t nonce, ByteView ciphertext, std::span<std::uint8_t> out) const;

private:
    Key32 send_key_;
    Key32 receive_key_;
};

/// One side of an XX handshake: -> e; <- e, ee, s, es; -> s, se.
class NoiseHandshake {
public:
    enum class Role : std::uint8_t { Initiator, Responder };

    /// A handshake with a fresh ephemeral key from the system random source.
    static Result<NoiseHandshake> start(Role role, const Key32& static_private, ByteView prologue);
    /// The same with the static key's public half already known, which saves deriving it again.
    /// The pair must match: a wrong public key makes the peer's checks fail.
    static Result<NoiseHandshake> start(Role role, const Key32& static_private, const PublicKey32& static_public,
                                        ByteView prologue);
    /// The same with an ephemeral key pair made earlier (see `new_noise_ephemeral`), so that the
    /// key's derivation need not wait for the handshake.
    static Result<NoiseHandshake> start(Role role, const Key32& static_private, const PublicKey32& static_public,
                                        NoiseEphemeral ephemeral, ByteView prologue);

    /// A handshake with the given ephemeral private key, for replaying published test vectors.
    /// Never use it for a real connection.
    static Result<NoiseHandshake> start_with_ephemeral_for_testing(Role role, const Key32& static_private,
                                                                   const Key32& ephemeral_private, ByteView prologue);

    /// Writes this side's next message with `payload` into `out`; returns its length. `Crypto`
    /// when it is not this side's turn, `Format` when the message would not fit.
    Result<std::size_t> write_message(ByteView payload, std::span<std::uint8_t> out);

    /// Reads the peer's next message and puts its payload into `payload_out`; returns the
    /// payload's length. `Crypto` when the message is out of turn, short, or does not verify.
    Result<std::size_t> read_message(ByteView message, std::span<std::uint8_t> payload_out);

    /// For an initiator that knows which static key the responder must show, once message 1 is
    /// out: makes the agreement with that key now, while message 2 is on its way, so that reading
    /// message 2 has one agreement less to make. Used only if message 2 shows that very key; any
    /// other key is treated as without it. Ignored out of turn.
    void expect_remote_static(const PublicKey32& expected);

    /// True once all three messages have passed.
    bool finished() const { return step_ == 3; }
    /// True when the next message is this side's to write.
    bool my_turn() const;
    /// The handshake hash h; both sides hold the same value once finished.
    const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
    /// The peer's static public key, once its message carrying it has been read.
    std::optional<PublicKey32> remote_static() const { return remote_static_; }
    /// This side's sending and receiving keys; `Crypto` before the handshake has finished.
    Result<NoiseTransportState> split() const;

private:
    NoiseHandshake(Role role, const Key32& static_private, const PublicKey32& static_public, NoiseEphemeral ephemeral,
                   ByteView prologue);

    void mix_hash(ByteView data);
    Status mix_key(ByteView input_key_material);
    Status mix_dh(const Key32& private_key, const PublicKey32& public_key);
    Result<std::size_t> encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out);
    Result<std::size_t> decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out);

    Role role_;
    int step_ = 0;  // messages passed so far
    Key32 chaining_key_;
    std::array<std::uint8_t, 32> h_{};
    Key32 key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
    Key32 static_private_;
    PublicKey32 static_public_{};
    Key32 ephemeral_private_;
    PublicKey32 ephemeral_public_{};
    std::optional<PublicKey32> remote_static_;
    std::optional<PublicKey32> remote_ephemeral_;
    std::optional<PublicKey32> expected_remote_static_;
    Key32 expected_es_;  // the agreement of our ephemeral key with the expected static key
};

}  // namespace orva::core
