/*
 * Seals a record for a wallet's public key and signs it with the sending device's key, and opens
 * such records on the wallet's side. Each crumb gets a one-time X25519 key, from which both sides
 * derive the same body key. The layout is header, ephemeral key, box, signature. Opening checks
 * length, device, signature, times and replay before it decrypts, and the caller must keep the
 * replay set between calls.
 */
#include "link/eggs.hpp"

#include <cstring>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kCrumbLabel = "orva/crumb/v1";
// 16 device id + 8 sequence + 8 issue time + 8 expiry time; the 32-byte ephemeral key follows, so
// the box starts at 72.
constexpr std::size_t kHeaderBytes = 40;
constexpr std::size_t kBoxOffset = 72;
constexpr std::size_t kSignatureBytes = 64;
constexpr auto kLifetimeOutOfRange = CoreError::rejected("crumb lifetime out of range");

// The body key from an X25519 exchange; none when the peer's point gives the all-zero secret.
std::optional<Key32> body_key(const Key32& own_secret, const PublicKey32& peer_public, const PublicKey32& ephemeral,
                              const PublicKey32& wallet_public) {
    init_crypto();
    Key32 shared;
    if (crypto_scalarmult_curve25519(shared.data(), own_secret.data(), peer_public.data()) != 0) return std::nullopt;
    // Both public keys go into the salt, which ties the body key to this ephemeral key and this
    // wallet as well as to the shared secret.
    std::array<std::uint8_t, 64> salt{};
    std::memcpy(salt.data(), ephemeral.data(), 32);
    std::memcpy(salt.data() + 32, wallet_public.data(), 32);
    return hkdf_sha256_32(shared.view(), ByteView(salt), as_bytes(kCrumbLabel));
}

}  // namespace

DeviceIdentity new_device_identity() {
    DeviceIdentity identity;
    identity.signing_key = Ed25519SigningKey::generate();
    random_bytes(identity.device_id);
    return identity;
}

Result<Bytes> seal_crumb(const PublicKey32& wallet_public, const DeviceIdentity& identity, std::uint64_t sequence,
                         ByteView plaintext, std::uint64_t lifetime, std::uint64_t issued) {
    // The last test keeps issued + lifetime from wrapping round to a small expiry time.
    if (lifetime == 0 || lifetime > kMaxEggLifetime || issued > UINT64_MAX - lifetime) return fail(kLifetimeOutOfRange);
    Bytes out;
    out.reserve(kCrumbOverhead + plaintext.size());
    put_bytes(out, identity.device_id);
    put_u64(out, sequence);
    put_u64(out, issued);
    put_u64(out, issued + lifetime);

    Key32 ephemeral_secret = random_key32();
    PublicKey32 ephemeral_public{};
    crypto_scalarmult_curve25519_base(ephemeral_public.data(), ephemeral_secret.data());
    auto key = body_key(ephemeral_secret, wallet_public, ephemeral_public, wallet_public);
    if (!key) return fail(CoreError::crypto());
    put_bytes(out, ephemeral_public);

    // The header stays readable but is authenticated with the box, so it cannot be exchanged
    // without making the box fail to open.
    auto box = ORVA_TRY(seal(*key, plaintext, ByteView(out).first(kHeaderBytes)));
    put_bytes(out, box);
    // The signature is computed over everything written so far and only then appended.
    put_bytes(out, identity.signing_key.sign(out));
    return out;
}

Result<Bytes> seal_entry_as_egg(const JournalEntry& entry, const PublicKey32& wallet_public,
                                const DeviceIdentity& identity, std::uint64_t lifetime, std::uint64_t now) {
    auto record = ORVA_TRY(encode_journal_entry(entry));
    return seal_crumb(wallet_public, identity, entry.sequence, record, lifetime, now);
}

Result<SecretBytes> open_crumb(const Key32& wallet_secret, ByteView crumb, const KnownDevices& known, ReplaySet& seen,
                               std::uint64_t now) {
    init_crypto();
    // Must come before the subtractions below, which would wrap on a shorter input.
    if (crumb.size() < kCrumbOverhead) return fail(CoreError::format());
    // The header (device id, sequence, issue and expiry times), the ephemeral key, the box and
    // the signature over all before it.
    ByteReader in(crumb);
    auto device_id = ORVA_TRY(in.array<16>());
    auto sequence = ORVA_TRY(in.u64());
    auto issued = ORVA_TRY(in.u64());
    auto expires = ORVA_TRY(in.u64());
    PublicKey32 ephemeral = ORVA_TRY(in.array<32>());
    auto signed_part = crumb.first(crumb.size() - kSignatureBytes);
    ORVA_TRY(in.skip(signed_part.size() - kBoxOffset));
    auto signature = ORVA_TRY(in.array<kSignatureBytes>());

    auto device = known.find(device_id);
    if (device == known.end()) return fail(CoreError::rejected("unknown device: needs approval"));
    const PublicKey32& device_key = device->second;
    if (crypto_core_ed25519_is_valid_point(device_key.data()) != 1) return fail(CoreError::rejected("bad device key"));

    if (!ed25519_verify(device_key, signed_part, signature)) return fail(CoreError::rejected("bad signature"));

    // The order matters: issued is known to be less than expires before the unsigned subtraction.
    // A crumb is still accepted in the very second it expires.
    if (issued >= expires || expires - issued > kMaxEggLifetime) return fail(kLifetimeOutOfRange);
    if (expires < now) return fail(CoreError::rejected("expired"));
    auto replay_key = std::make_pair(device_id, sequence);
    if (seen.contains(replay_key)) return fail(CoreError::rejected("replay"));

    constexpr auto corrupt = CoreError::rejected("corrupt");
    Key32 wallet_x_secret = wallet_x25519_secret(wallet_secret);
    PublicKey32 wallet_public = wallet_x25519_public(wallet_secret);
    // The wallet's secret with the ephemeral public key gives the same shared secret as the
    // sender's ephemeral secret with the wallet's public key.
    auto key = body_key(wallet_x_secret, ephemeral, ephemeral, wallet_public);
    if (!key) return fail(corrupt);
    auto plaintext = open_sealed(*key, signed_part.subspan(kBoxOffset), crumb.first(kHeaderBytes));
    if (!plaintext) return fail(corrupt);
    // Recorded only after the box has opened, so a crumb that fails does not use up its device and
    // sequence number.
    seen.insert(replay_key);
    return std::move(*plaintext);
}

}  // namespace orva::core
