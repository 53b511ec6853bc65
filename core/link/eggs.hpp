// Eggs: changes sealed while the link is down, which only the Wallet can open and which prove
// which computer made them; and the computer's device identity that signs them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "base/errors.hpp"
#include "link/journal.hpp"
#include "crypto/keys.hpp"
#include "link/messages.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The longest egg lifetime, in seconds (72 hours).
inline constexpr std::uint64_t kMaxEggLifetime = 259'200;
/// Header, ephemeral key, sealed-box overhead and signature: the size of an egg of nothing.
inline constexpr std::size_t kCrumbOverhead = 176;

/// The computer's Ed25519 key pair that signs its eggs (its seed is the key's seed), and its
/// random device id. Held in memory only.
struct DeviceIdentity {
    Ed25519SigningKey signing_key;
    DeviceId device_id{};
};

/// A fresh identity from the system random source.
DeviceIdentity new_device_identity();

/// The computers a phone knows: device id to Ed25519 public key.
using KnownDevices = std::map<DeviceId, PublicKey32>;
/// Device id and sequence of every egg already opened.
using ReplaySet = std::set<std::pair<DeviceId, std::uint64_t>>;

/// Seals `plaintext` to the Wallet's X25519 public key and signs it with the device's key.
/// "crumb lifetime out of range" for a lifetime of 0, above 72 hours, or whose expiry would
/// overflow; `Crypto` for a Wallet key that gives no shared secret (a small-order point).
Result<Bytes> seal_crumb(const PublicKey32& wallet_public, const DeviceIdentity& identity, std::uint64_t sequence,
                         ByteView plaintext, std::uint64_t lifetime, std::uint64_t issued);

/// Seals the entry's "ORJE1" record under its sequence; the record is wiped afterwards.
Result<Bytes> seal_entry_as_egg(const JournalEntry& entry, const PublicKey32& wallet_public,
                                const DeviceIdentity& identity, std::uint64_t lifetime, std::uint64_t now);

/// Verifies and opens an egg on the phone. In this order: `Format` under 176 bytes; "unknown
/// device: needs approval"; "bad device key"; "bad signature"; "crumb lifetime out of range";
/// "expired" (an expiry equal to `now` still opens); "replay"; "corrupt" when the body does not
/// open. Only an egg that opens is added to `seen`.
Result<SecretBytes> open_crumb(const Key32& wallet_secret, ByteView crumb, const KnownDevices& known, ReplaySet& seen,
                               std::uint64_t now);

}  // namespace orva::core
