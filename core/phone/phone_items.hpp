// The phone's own Wallet items: "host/state", "phone/stats" and "phone/passkeys", read from and
// written to the served Vault. Every call here expects the caller to hold the Wallet lock. The
// calls that save undo every unsaved change of the Wallet when a step fails, so a failure never
// leaves half a change pending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "phone/host_state.hpp"
#include "phone/passkeys.hpp"
#include "phone/phone_stats.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// The first id, in `vault_item_ids` order (class, then id), whose index entry carries `name`.
std::optional<std::uint32_t> find_item_id_by_name(const Vault& vault, std::string_view name);

/// The stored host state; an empty one when the Wallet has no item 0. A read error or a damaged
/// record is returned.
Result<HostState> load_host_state(const Vault& vault, const WalletKey& key);

/// Writes the host state as item 0 (a pending change; the caller saves the Wallet).
Status save_host_state(const HostState& state, Vault& vault, const WalletKey& key);

/// The stored statistics; zero statistics when the item is absent, unreadable or damaged.
PhoneStats read_stats(const Vault& vault, const WalletKey& key);

/// Writes the statistics as "phone/stats", under its id or the lowest free one (a pending change).
Status save_stats(Vault& vault, const WalletKey& key, const PhoneStats& stats);

/// The stored passkeys and the id of their item; an empty list and id 0 when there is none.
Result<std::pair<PasskeyList, std::uint32_t>> read_passkey_list(const Vault& vault, const WalletKey& key);

/// Writes the passkey list under `item_id`, or under a new id when it is 0 (a pending change);
/// gives the id used.
Result<std::uint32_t> save_passkey_list(Vault& vault, const WalletKey& key, const PasskeyList& list,
                                        std::uint32_t item_id);

/// Admits a computer's browser: forgets stale browsers, refreshes or adds the trusted computer
/// when `trusted`, finds or adds the browser, counts the session as open, and saves the Wallet.
/// Gives the browser's last applied journal sequence.
Result<std::uint64_t> attach_browser(Vault& vault, const WalletKey& key, std::uint64_t now, bool trusted,
                                     const PublicKey32& link_key, const DeviceId& device_id,
                                     const PublicKey32& device_key, std::uint64_t lifetime = kBrowserLifetimeSeconds);

/// Removes the browser with this device id from the host state and saves the Wallet.
Status forget_browser(Vault& vault, const WalletKey& key, const DeviceId& device_id);

/// At service start: a session left open by the previous run counts as interrupted, and the
/// Wallet is saved. Gives whether anything changed.
Result<bool> count_interrupted_session(Vault& vault, const WalletKey& key);

/// Removes the trusted computers with these keys from the host state and saves the Wallet when
/// one was removed. Gives whether anything was removed.
Result<bool> remove_revoked_computers(Vault& vault, const WalletKey& key, std::span<const PublicKey32> keys);

/// The phone's bookkeeping at the end of a visit that had an outcome.
struct SessionEndRecord {
    std::uint64_t now = 0;  // Unix seconds
    PublicKey32 link_key{};
    SessionOutcome outcome = SessionOutcome::Denied;
    bool clean = false;
    std::uint32_t changes = 0;
    std::optional<std::uint32_t> p0;
    std::optional<std::uint32_t> p1;
    bool others_in_progress = false;  // another admitted session still runs
    std::optional<DeviceId> browser;  // the visit's browser, seen until now
};

/// Counts the end of an admitted session in the statistics, appends the history entry, keeps
/// the visit's browser known from now on, and saves the Wallet. Denied and refused visits change
/// only the history.
Status record_session_end(Vault& vault, const WalletKey& key, const SessionEndRecord& end);

}  // namespace orva::core
