// Applying a computer's change (a journal entry, or the entry of an egg) to the served Wallet:
// the per-browser sequence rules, the write, the host state's record of it, and the save. The
// caller holds the Wallet lock; every applied change is saved before it is acknowledged.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.hpp"
#include "phone/host_state.hpp"
#include "phone/item_scope.hpp"
#include "link/journal.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// Whether the session may make this change to the Wallet as its index is now: a delete or a
/// put to a known id must be allowed for that id, and a put's name must suit the session (a
/// guest writes only "wallet/" items of classes 0 and 1, a remote computer no "phone/" item and
/// no host-cache item but its own).
bool change_in_scope(const Vault& vault, const SessionScope& scope, bool is_delete, std::uint32_t item_id,
                     std::uint8_t item_class, std::string_view name);

enum class CommitStatus : std::uint8_t {
    Applied = 0,
    AlreadyApplied = 1,  // the sequence is at or below the browser's last applied one
    SequenceGap = 2,     // a journal entry that skips sequences
    UnknownBrowser = 3,  // the browser is not in the host state
    OutOfScope = 4,      // the change is no longer one the session may make
};

struct CommitResult {
    CommitStatus status = CommitStatus::Applied;
    std::uint32_t item_id = 0;  // the item written or deleted, or the one recorded for the sequence
};

/// Applies `entry` for the browser `device_id` and saves the Wallet. Eggs may skip sequences;
/// journal entries must come one after another. The scope is checked again here against the
/// index as it is now, so an id that came to hold another item since the change was announced is
/// not overwritten. A failure to read, write or save undoes the Wallet's unsaved changes and is
/// returned.
Result<CommitResult> commit_change(Vault& vault, const WalletKey& key, const SessionScope& scope,
                                   const DeviceId& device_id, const JournalEntry& entry, bool egg);

}  // namespace orva::core
