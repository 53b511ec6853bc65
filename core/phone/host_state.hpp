// The phone's record of the computers that reach it, kept as the Wallet item "host/state" (item
// id 0, class 0): attached browsers with the journal sequence applied for each, the computers the
// owner trusts, and a history of sessions. This module holds the record's codec and the in-memory
// changes made when a computer is admitted; reading and writing the Wallet item is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "link/messages.hpp"  // DeviceId
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::string_view kHostStateItemName = "host/state";
inline constexpr std::uint32_t kHostStateItemId = 0;
inline constexpr std::uint8_t kHostStateClass = 0;

inline constexpr std::size_t kMaxBrowsers = 256;
inline constexpr std::size_t kMaxAppliedPairs = 256;
inline constexpr std::size_t kMaxTrustedComputers = 64;
inline constexpr std::size_t kMaxHistoryEntries = 200;
/// How long a browser stays known without being seen: the longest lifetime of an egg.
inline constexpr std::uint64_t kBrowserLifetimeSeconds = 259'200;

/// How a session ended for the phone, one byte in the history.
enum class SessionOutcome : std::uint8_t { Denied = 0, Once = 1, Trusted = 2, Phone = 3, Guest = 4, Refused = 5 };

/// (journal sequence, item id) of one change applied for a browser.
using AppliedPair = std::pair<std::uint64_t, std::uint32_t>;

struct BrowserRecord {
    DeviceId device_id{};
    PublicKey32 device_key{};  // Ed25519 public key that signs the browser's eggs
    std::uint64_t last_seen = 0;
    std::uint64_t last_applied = 0;
    std::vector<AppliedPair> applied;  // oldest first
    bool operator==(const BrowserRecord&) const = default;
};

struct TrustedComputer {
    PublicKey32 link_key{};
    std::uint64_t since = 0;
    std::uint64_t last_seen = 0;
    bool operator==(const TrustedComputer&) const = default;
};

struct HistoryEntry {
    std::uint64_t when = 0;
    PublicKey32 link_key{};
    SessionOutcome outcome = SessionOutcome::Denied;
    std::uint32_t changes = 0;
    bool operator==(const HistoryEntry&) const = default;
};

struct HostState {
    std::vector<BrowserRecord> browsers;
    std::vector<TrustedComputer> trusted;
    std::vector<HistoryEntry> history;  // oldest first
    bool operator==(const HostState&) const = default;
};

/// The record in its current form (version 3). `Format` when a list is over its limit, so that
/// nothing is written that could not be read back.
Result<SecretBytes> encode_host_state(const HostState& state);

/// Reads versions 1 to 3 (the older ones have no trusted computers or no history). `Format` for
/// an empty record, another version, a count over its limit, an outcome above 5, a truncated
/// field or any byte after the last list.
Result<HostState> decode_host_state(ByteView record);

/// Removes every browser not seen for more than `lifetime` seconds before `now`.
void remove_stale_browsers(HostState& state, std::uint64_t now, std::uint64_t lifetime = kBrowserLifetimeSeconds);

/// Refreshes the trusted computer with this key, or adds it (replacing the least recently seen
/// one, the first of equals, when 64 are held).
void touch_trusted_computer(HostState& state, const PublicKey32& link_key, std::uint64_t now);

/// The position of the browser with this device id, refreshed; or of a new one appended
/// (replacing the least recently seen one when 256 are held). `Rejected` "device key mismatch"
/// when the id is known with another key; the state is then unchanged.
Result<std::size_t> find_or_add_browser(HostState& state, const DeviceId& device_id, const PublicKey32& device_key,
                                        std::uint64_t now);

/// What admitting a computer changes in the host state: stale browsers go, a trusted computer is
/// refreshed or added, the browser is found or added. Gives the browser's last applied sequence.
/// On an error the state may be part-changed and must not be stored.
Result<std::uint64_t> admit_browser(HostState& state, std::uint64_t now, bool trusted, const PublicKey32& link_key,
                                    const DeviceId& device_id, const PublicKey32& device_key,
                                    std::uint64_t lifetime = kBrowserLifetimeSeconds);

/// Sets the last seen of the browser with this device id to `now` (at the end of its session, so
/// that its eggs stay openable for their whole lifetime); gives whether it was there.
bool note_browser_seen(HostState& state, const DeviceId& device_id, std::uint64_t now);

/// Removes every browser with this device id; gives whether one was there.
bool remove_browser(HostState& state, const DeviceId& device_id);

/// Removes every trusted computer with this key, keeping the others' order; gives whether one was
/// there.
bool remove_trusted_computer(HostState& state, const PublicKey32& link_key);

/// True when a trusted computer has this key.
bool is_trusted_computer(const HostState& state, const PublicKey32& link_key);

/// Appends a history entry, dropping the oldest when 200 are held.
void append_history(HostState& state, const HistoryEntry& entry);

}  // namespace orva::core
