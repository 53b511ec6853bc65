/*
 * Carries out the three-message XX handshake step by step and turns its result into two transport
 * keys. Each side keeps a running transcript hash, a chaining key and, once the first key
 * agreement is made, a cipher key with its own nonce counter. `write_message` and `read_message`
 * take turns and mix the same values in the same order on both sides, so any difference between
 * the two shows up as a tag that does not verify. The step counter enforces the turns and stays at
 * -1 after a failure part-way, which ends that handshake. After the third message `split` derives
 * the transport keys, which then work with nonces supplied by the caller.
 */
#include "crypto/noise.hpp"

#include <cstring>
#include <string_view>

#include <sodium.h>

namespace orva::core {

namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == 32, "a 32-byte name is used as h directly");
constexpr std::size_t kKeySize = 32;
// Refused both when encrypting and when decrypting, so the highest usable nonce is 2^64 - 2.
constexpr std::uint64_t kReservedNonce = UINT64_MAX;

/// The 96-bit IETF nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> aead_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    // For n = 258 (0x0102), nonce[4] is 0x02, nonce[5] is 0x01 and the other bytes stay zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

Status aead_encrypt(const Key32& key, std::uint64_t n, ByteView ad, ByteView plaintext, std::span<std::uint8_t> out) {
    // The size must match exactly, not just suffice: a 5-byte plaintext needs a 21-byte `out`.
    if (n == kReservedNonce || out.size() != plaintext.size() + kNoiseTagSize) return fail(CoreError::crypto());
    auto nonce = aead_nonce(n);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                                  ad.size(), nullptr, nonce.data(), key.data()) != 0) {
        return fail(CoreError::crypto());
    }
    return {};
}

Status aead_decrypt(const Key32& key, std::uint64_t n, ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out) {
    // The check for a full tag comes before the subtraction, which would wrap round for a
    // ciphertext under 16 bytes.
    if (n == kReservedNonce || ciphertext.size() < kNoiseTagSize || out.size() != ciphertext.size() - kNoiseTagSize) {
        return fail(CoreError::crypto());
    }
    auto nonce = aead_nonce(n);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
        // Leaves only zeros for a caller that ignores the status. When decrypting in place this
        // also clears the ciphertext, so the same buffer cannot be tried again.
        sodium_memzero(out.data(), out.size());
        return fail(CoreError::crypto());
    }
    return {};
}

/// The handshake's HKDF with two outputs: HMAC-SHA256 keyed by the chaining key.
void hkdf2(const Key32& chaining_key, ByteView input_key_material, Key32& first, Key32& second) {
    auto temp = hmac_sha256(chaining_key.view(), input_key_material);
    const std::uint8_t one[] = {0x01};
    auto out1 = hmac_sha256(temp, one);
    // The second output is the HMAC of the first output followed by 0x02, 33 bytes in all; this is
    // HKDF's expand step with empty info.
    std::array<std::uint8_t, 33> next{};
    std::memcpy(next.data(), out1.data(), 32);
    next[32] = 0x02;
    auto out2 = hmac_sha256(temp, next);
    first = Key32(out1);
    second = Key32(out2);
    // Both outputs can be computed again from `temp`, so it is wiped along with the copies.
    sodium_memzero(temp.data(), temp.size());
    sodium_memzero(out1.data(), out1.size());
    sodium_memzero(out2.data(), out2.size());
    sodium_memzero(next.data(), next.size());
}

}  // namespace

PublicKey32 x25519_public_key(const Key32& private_key) {
    init_crypto();
    PublicKey32 public_key{};
    crypto_scalarmult_base(public_key.data(), private_key.data());
    return public_key;
}

// The associated data is empty and no nonce is remembered here: the caller must never use one
// nonce twice for sending with the same key.
Status NoiseTransportState::encrypt(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> out) const {
    return aead_encrypt(send_key_, nonce, {}, plaintext, out);
}

Status NoiseTransportState::decrypt(std::uint64_t nonce, ByteView ciphertext, std::span<std::uint8_t> out) const {
    return aead_decrypt(receive_key_, nonce, {}, ciphertext, out);
}

NoiseEphemeral new_noise_ephemeral() {
    NoiseEphemeral ephemeral{.private_key = random_key32()};
    ephemeral.public_key = x25519_public_key(ephemeral.private_key);
    return ephemeral;
}

NoiseHandshake::NoiseHandshake(Role role, const Key32& static_private, const PublicKey32& static_public,
                               NoiseEphemeral ephemeral, ByteView prologue)
    : role_(role),
      static_private_(static_private),
      static_public_(static_public),
      ephemeral_private_(std::move(ephemeral.private_key)),
      ephemeral_public_(ephemeral.public_key) {
    // The hash and the chaining key both start as the protocol name. The prologue is mixed in even
    // when empty, and both sides must give the same one, or the first encrypted part, in message
    // 2, will not verify.
    std::memcpy(h_.data(), kProtocolName.data(), kProtocolName.size());
    chaining_key_ = Key32(h_);
    mix_hash(prologue);
}

Result<NoiseHandshake> NoiseHandshake::start(Role role, const Key32& static_private, ByteView prologue) {
    return start(role, static_private, x25519_public_key(static_private), prologue);
}

Result<NoiseHandshake> NoiseHandshake::start(Role role, const Key32& static_private, const PublicKey32& static_public,
                                             ByteView prologue) {
    return start(role, static_private, static_public, new_noise_ephemeral(), prologue);
}

Result<NoiseHandshake> NoiseHandshake::start(Role role, const Key32& static_private, const PublicKey32& static_public,
                                             NoiseEphemeral ephemeral, ByteView prologue) {
    init_crypto();
    return NoiseHandshake(role, static_private, static_public, std::move(ephemeral), prologue);
}

Result<NoiseHandshake> NoiseHandshake::start_with_ephemeral_for_testing(Role role, const Key32& static_private,
                                                                        const Key32& ephemeral_private,
                                                                        ByteView prologue) {
    init_crypto();
    NoiseEphemeral ephemeral{.private_key = ephemeral_private, .public_key = x25519_public_key(ephemeral_private)};
    return NoiseHandshake(role, static_private, x25519_public_key(static_private), std::move(ephemeral), prologue);
}

void NoiseHandshake::expect_remote_static(const PublicKey32& expected) {
    // Step 1 for an initiator means message 1 is written and message 2 not yet read; a failed
    // handshake, at -1, is ignored too.
    if (role_ != Role::Initiator || step_ != 1) return;
    Key32 shared;
    // A low-order key agrees on nothing: reading message 2 then fails as it would without this.
    if (crypto_scalarmult(shared.data(), ephemeral_private_.data(), expected.data()) != 0) return;
    // Both fields are set only after the agreement succeeds, so a present expected key means that
    // its shared secret is there as well.
    expected_es_ = std::move(shared);
    expected_remote_static_ = expected;
}

bool NoiseHandshake::my_turn() const {
    if (step_ < 0 || step_ >= 3) return false;
    // The initiator writes at steps 0 and 2, the responder at step 1. At step 1 the parity test is
    // false, which equals the responder's false role test, so it is the responder's turn.
    return (step_ % 2 == 0) == (role_ == Role::Initiator);
}

void NoiseHandshake::mix_hash(ByteView data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h_.data(), h_.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, h_.data());
}

Status NoiseHandshake::mix_key(ByteView input_key_material) {
    Key32 next_chaining_key;
    Key32 next_key;
    hkdf2(chaining_key_, input_key_material, next_chaining_key, next_key);
    chaining_key_ = std::move(next_chaining_key);
    key_ = std::move(next_key);
    has_key_ = true;
    // Each agreement brings a new key, so counting starts again at zero; the peer does the same at
    // the same point.
    nonce_ = 0;
    return {};
}

Status NoiseHandshake::mix_dh(const Key32& private_key, const PublicKey32& public_key) {
    Key32 shared;
    // libsodium refuses a low-order peer key (an all-zero result); so do we.
    if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) return fail(CoreError::crypto());
    return mix_key(shared.view());
}

Result<std::size_t> NoiseHandshake::encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out) {
    std::size_t length = plaintext.size() + (has_key_ ? kNoiseTagSize : 0);
    if (out.size() < length) return fail(CoreError::format());
    if (has_key_) {
        // The hash so far is the associated data, which ties each encrypted part to everything
        // before it. A 32-byte static key becomes 48 bytes here.
        ORVA_TRY(aead_encrypt(key_, nonce_, h_, plaintext, out.first(length)));
        ++nonce_;
    } else if (!plaintext.empty()) {
        std::memmove(out.data(), plaintext.data(), plaintext.size());
    }
    // Hashes what goes on the wire, not the plaintext, and only after encrypting, since the tag
    // covers the earlier hash. The reader keeps the same order.
    mix_hash(out.first(length));
    return length;
}

Result<std::size_t> NoiseHandshake::decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out) {
    std::size_t length = ciphertext.size();
    if (has_key_) {
        if (length < kNoiseTagSize) return fail(CoreError::crypto());
        length -= kNoiseTagSize;
    }
    if (out.size() < length) return fail(CoreError::crypto());
    if (has_key_) {
        ORVA_TRY(aead_decrypt(key_, nonce_, h_, ciphertext, out.first(length)));
        ++nonce_;
    } else if (length > 0) {
        std::memmove(out.data(), ciphertext.data(), length);
    }
    // The ciphertext is hashed after `out` has been written, so the two must not overlap;
    // otherwise the hash would differ from the peer's.
    mix_hash(ciphertext);
    return length;
}

Result<std::size_t> NoiseHandshake::write_message(ByteView payload, std::span<std::uint8_t> out) {
    if (!my_turn()) return fail(CoreError::crypto());
    // Capping the buffer makes a message over 65535 bytes fail with `Format` even when the
    // caller's buffer is larger.
    if (out.size() > kNoiseMaxMessage) out = out.first(kNoiseMaxMessage);
    const int step = step_;
    step_ = -1;  // a failure part-way leaves the handshake unusable
    std::size_t at = 0;
    auto put_ephemeral = [&]() -> Status {
        if (out.size() < kKeySize) return fail(CoreError::format());
        std::memcpy(out.data(), ephemeral_public_.data(), kKeySize);
        mix_hash(ephemeral_public_);
        at = kKeySize;
        return {};
    };
    auto put_static = [&]() -> Status {
        at += ORVA_TRY(encrypt_and_hash(static_public_, out.subspan(at)));
        return {};
    };
    if (step == 0) {
        ORVA_TRY(put_ephemeral());
    } else if (step == 1) {
        ORVA_TRY(put_ephemeral());
        // The peer's ephemeral key is present here, because step 1 is reached only after message 1
        // was read in full.
        ORVA_TRY(mix_dh(ephemeral_private_, *remote_ephemeral_));  // ee
        ORVA_TRY(put_static());
        ORVA_TRY(mix_dh(static_private_, *remote_ephemeral_));  // es, as responder
    } else {
        ORVA_TRY(put_static());
        ORVA_TRY(mix_dh(static_private_, *remote_ephemeral_));  // se, as initiator
    }
    // In message 1 no key exists yet, so the payload goes out in the clear. With an empty payload
    // the messages take 32, 96 (32 + 48 + 16) and 64 (48 + 16) bytes. `payload` must not lie in
    // `out`, whose earlier parts are already written.
    at += ORVA_TRY(encrypt_and_hash(payload, out.subspan(at)));
    step_ = step + 1;
    return at;
}

Result<std::size_t> NoiseHandshake::read_message(ByteView message, std::span<std::uint8_t> payload_out) {
    // `my_turn` is also false for a failed or finished handshake, so the range needs its own test.
    if (step_ < 0 || step_ >= 3 || my_turn()) return fail(CoreError::crypto());
    if (message.size() > kNoiseMaxMessage) return fail(CoreError::crypto());
    const int step = step_;
    // A message refused above leaves the handshake as it was; any failure from here on ends it.
    step_ = -1;
    std::size_t at = 0;
    auto take_ephemeral = [&]() -> Status {
        if (message.size() < kKeySize) return fail(CoreError::crypto());
        PublicKey32 key{};
        std::memcpy(key.data(), message.data(), kKeySize);
        remote_ephemeral_ = key;
        mix_hash(key);
        at = kKeySize;
        return {};
    };
    auto take_static = [&]() -> Status {
        constexpr std::size_t sealed = kKeySize + kNoiseTagSize;
        if (message.size() - at < sealed) return fail(CoreError::crypto());
        PublicKey32 key{};
        ORVA_TRY(decrypt_and_hash(message.subspan(at, sealed), key));
        // Recorded before the payload's tag has shown that the peer holds the matching private
        // key, so rely on it only once `read_message` succeeds.
        remote_static_ = key;
        at += sealed;
        return {};
    };
    if (step == 0) {
        ORVA_TRY(take_ephemeral());
    } else if (step == 1) {
        ORVA_TRY(take_ephemeral());
        ORVA_TRY(mix_dh(ephemeral_private_, *remote_ephemeral_));  // ee
        ORVA_TRY(take_static());
        // Both branches feed the same shared secret to `mix_key` when the keys match; the first
        // only saves computing it now.
        if (expected_remote_static_ && expected_remote_static_ == remote_static_) {
            ORVA_TRY(mix_key(expected_es_.view()));  // es, as initiator, made while message 2 came
        } else {
            ORVA_TRY(mix_dh(ephemeral_private_, *remote_static_));  // es, as initiator
        }
        expected_es_.wipe();
        ephemeral_private_.wipe();  // its last use
    } else {
        ORVA_TRY(take_static());
        // The responder's ephemeral private key has to outlive message 2 for this agreement.
        ORVA_TRY(mix_dh(ephemeral_private_, *remote_static_));  // se, as responder
        ephemeral_private_.wipe();                              // its last use
    }
    std::size_t length = ORVA_TRY(decrypt_and_hash(message.subspan(at), payload_out));
    step_ = step + 1;
    return length;
}

Result<NoiseTransportState> NoiseHandshake::split() const {
    if (!finished()) return fail(CoreError::crypto());
    Key32 first;
    Key32 second;
    // Derived from the chaining key alone, so a second call returns the same keys, and nonces must
    // not start over with them.
    hkdf2(chaining_key_, {}, first, second);
    // The first key protects initiator-to-responder traffic, so the responder takes the pair
    // swapped.
    if (role_ == Role::Initiator) return NoiseTransportState(std::move(first), std::move(second));
    return NoiseTransportState(std::move(second), std::move(first));
}

}  // namespace orva::core
