/*
 * Keeps the phone's own records as Wallet items: the host state under a fixed id, the stats and
 * the passkey list found by name. The single-record functions only read or put items, so a caller
 * of the save functions must call vault_save itself. The functions for whole events, such as
 * attaching a browser or ending a session, load the records, change the copies, put them back and
 * save once, so related records are written together. If a step fails, they discard the vault's
 * unsaved changes.
 */
#include "phone/phone_items.hpp"

namespace orva::core {

namespace {

// Undoes the Wallet's unsaved changes when `status` is a failure, and passes it on.
template <typename T>
T undo_on_failure(Vault& vault, T status) {
    // Tests whether the call failed, not the value it carries: a Result<bool> holding false is a
    // success and discards nothing.
    if (!status) vault_discard_changes(vault);
    return status;
}

// The lowest id from 1 up that the index does not hold; the index iterates in ascending order.
Result<std::uint32_t> lowest_free_item_id(const VaultIndex& index) {
    std::uint32_t candidate = 1;
    for (const auto& entry : index) {
        if (entry.first < candidate) continue;
        if (entry.first > candidate) break;
        // UINT32_MAX - 1 is the highest id given out; stopping here also keeps the increment from
        // wrapping.
        if (candidate == UINT32_MAX - 1) return fail(CoreError::rejected("vault full"));
        ++candidate;
    }
    return candidate;
}

// An outcome not listed counts as not admitted, so a new admitting outcome must be added here or
// record_session_end leaves it out of the stats.
bool admitted(SessionOutcome outcome) {
    return outcome == SessionOutcome::Once || outcome == SessionOutcome::Trusted || outcome == SessionOutcome::Phone ||
           outcome == SessionOutcome::Guest;
}

}  // namespace

// If several items share the name, the first in the order of vault_item_ids wins.
std::optional<std::uint32_t> find_item_id_by_name(const Vault& vault, std::string_view name) {
    for (const auto& [id, item_class] : vault_item_ids(vault)) {
        auto entry = vault.index.find(id);
        if (entry != vault.index.end() && entry->second.name == name) return id;
    }
    return std::nullopt;
}

Result<HostState> load_host_state(const Vault& vault, const WalletKey& key) {
    // A missing item is a fresh state, but one that cannot be read or decoded is an error, so
    // callers do not replace it with an empty state.
    if (!vault.index.contains(kHostStateItemId)) return HostState{};
    auto item = ORVA_TRY(vault_read(vault, key, kHostStateItemId));
    return decode_host_state(item.data);
}

Status save_host_state(const HostState& state, Vault& vault, const WalletKey& key) {
    auto record = ORVA_TRY(encode_host_state(state));
    return vault_put(vault, key, kHostStateItemId, kHostStateClass, kHostStateItemName, record);
}

// A missing or unreadable item gives default stats instead of an error, so counters never block
// attaching a browser or recording a session.
PhoneStats read_stats(const Vault& vault, const WalletKey& key) {
    auto id = find_item_id_by_name(vault, kPhoneStatsItemName);
    if (!id) return {};
    auto item = vault_read(vault, key, *id);
    if (!item) return {};
    return decode_stats(item->data);
}

Status save_stats(Vault& vault, const WalletKey& key, const PhoneStats& stats) {
    auto id = find_item_id_by_name(vault, kPhoneStatsItemName);
    // A new id is picked only when no item has the name; otherwise the existing item is
    // overwritten.
    if (!id) id = ORVA_TRY(lowest_free_item_id(vault.index));
    return vault_put(vault, key, *id, kPhoneStatsClass, kPhoneStatsItemName, encode_stats(stats));
}

Result<std::pair<PasskeyList, std::uint32_t>> read_passkey_list(const Vault& vault, const WalletKey& key) {
    auto id = find_item_id_by_name(vault, kPasskeyListItemName);
    // Id 0 stands for "no item yet", and save_passkey_list takes it in the same sense.
    if (!id) return std::pair{PasskeyList{}, std::uint32_t{0}};
    auto item = ORVA_TRY(vault_read(vault, key, *id));
    auto list = ORVA_TRY(decode_passkey_list(item.data));
    return std::pair{std::move(list), *id};
}

Result<std::uint32_t> save_passkey_list(Vault& vault, const WalletKey& key, const PasskeyList& list,
                                        std::uint32_t item_id) {
    // Callers should keep the returned id for the next save; passing 0 again would put a second
    // item under the same name.
    if (item_id == 0) item_id = ORVA_TRY(next_item_id(vault));
    auto record = ORVA_TRY(encode_passkey_list(list));
    ORVA_TRY(vault_put(vault, key, item_id, kPasskeyListClass, kPasskeyListItemName, record));
    return item_id;
}

Result<std::uint64_t> attach_browser(Vault& vault, const WalletKey& key, std::uint64_t now, bool trusted,
                                     const PublicKey32& link_key, const DeviceId& device_id,
                                     const PublicKey32& device_key, std::uint64_t lifetime) {
    // Inside the lambda, ORVA_TRY leaves only the lambda, so each early failure still passes
    // through undo_on_failure.
    auto attach = [&]() -> Result<std::uint64_t> {
        auto state = ORVA_TRY(load_host_state(vault, key));
        auto last_applied = ORVA_TRY(admit_browser(state, now, trusted, link_key, device_id, device_key, lifetime));
        auto stats = read_stats(vault, key);
        note_admission(stats);
        // The host state goes first, so its fixed id is taken before save_stats may look for a
        // free one.
        ORVA_TRY(save_host_state(state, vault, key));
        ORVA_TRY(save_stats(vault, key, stats));
        ORVA_TRY(vault_save(vault, key));
        return last_applied;
    };
    return undo_on_failure(vault, attach());
}

// Saves without checking whether the device was listed.
Status forget_browser(Vault& vault, const WalletKey& key, const DeviceId& device_id) {
    auto forget = [&]() -> Status {
        auto state = ORVA_TRY(load_host_state(vault, key));
        remove_browser(state, device_id);
        ORVA_TRY(save_host_state(state, vault, key));
        return vault_save(vault, key);
    };
    return undo_on_failure(vault, forget());
}

Result<bool> count_interrupted_session(Vault& vault, const WalletKey& key) {
    auto stats = read_stats(vault, key);
    // Nothing has been put yet, so this returns without saving or discarding.
    if (!note_interrupted_session(stats)) return false;
    auto count = [&]() -> Result<bool> {
        ORVA_TRY(save_stats(vault, key, stats));
        ORVA_TRY(vault_save(vault, key));
        return true;
    };
    return undo_on_failure(vault, count());
}

Result<bool> remove_revoked_computers(Vault& vault, const WalletKey& key, std::span<const PublicKey32> keys) {
    auto remove = [&]() -> Result<bool> {
        auto state = ORVA_TRY(load_host_state(vault, key));
        bool removed = false;
        // The call stands left of "||" on purpose: the other way round, the first removal would
        // short-circuit the rest and leave later revoked keys trusted.
        for (const auto& revoked : keys) removed = remove_trusted_computer(state, revoked) || removed;
        // Also the result for empty `keys`: a success that writes nothing.
        if (!removed) return false;
        ORVA_TRY(save_host_state(state, vault, key));
        ORVA_TRY(vault_save(vault, key));
        return true;
    };
    return undo_on_failure(vault, remove());
}

Status record_session_end(Vault& vault, const WalletKey& key, const SessionEndRecord& end) {
    auto record = [&]() -> Status {
        auto stats = read_stats(vault, key);
        if (admitted(end.outcome)) note_session_end(stats, end.clean, end.p0, end.p1, end.others_in_progress);
        auto state = ORVA_TRY(load_host_state(vault, key));
        // The history takes every outcome, including sessions not admitted, which change neither
        // the stats nor the browser's last-seen note.
        append_history(state, {end.now, end.link_key, end.outcome, end.changes});
        if (end.browser && admitted(end.outcome)) note_browser_seen(state, *end.browser, end.now);
        ORVA_TRY(save_host_state(state, vault, key));
        ORVA_TRY(save_stats(vault, key, stats));
        return vault_save(vault, key);
    };
    return undo_on_failure(vault, record());
}

}  // namespace orva::core
