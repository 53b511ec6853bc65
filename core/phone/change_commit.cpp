/*
 * Takes a change through fixed stages: load the host state, find the browser, judge the sequence,
 * judge the scope, write the item, record the sequence, save. A refusal is a successful Result
 * carrying a status, returned before the Wallet is written to. An error at any stage leaves the
 * lambda early and meets the one discard at the end.
 */
#include "phone/change_commit.hpp"

#include <algorithm>

#include "phone/phone_items.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kPhonePrefix = "phone/";
constexpr std::string_view kWalletPrefix = "wallet/";

bool name_in_scope(const SessionScope& scope, std::uint8_t item_class, std::string_view name) {
    if (scope.guest && (item_class > 1 || !name.starts_with(kWalletPrefix))) return false;
    if (scope.remote && name.starts_with(kPhonePrefix)) return false;
    return may_use_cache_item(scope, name);
}

}  // namespace

bool change_in_scope(const Vault& vault, const SessionScope& scope, bool is_delete, std::uint32_t item_id,
                     std::uint8_t item_class, std::string_view name) {
    if (is_delete) return may_access_item_id(vault, scope, item_id);
    // Id 0 marks a put of a new item, so there is no existing item to check; the name check below
    // still applies.
    if (item_id != 0 && !may_access_item_id(vault, scope, item_id)) return false;
    return name_in_scope(scope, item_class, name);
}

Result<CommitResult> commit_change(Vault& vault, const WalletKey& key, const SessionScope& scope,
                                   const DeviceId& device_id, const JournalEntry& entry, bool egg) {
    auto commit = [&]() -> Result<CommitResult> {
        auto state = ORVA_TRY(load_host_state(vault, key));
        auto browser = std::find_if(state.browsers.begin(), state.browsers.end(),
                                    [&](const BrowserRecord& b) { return b.device_id == device_id; });
        if (browser == state.browsers.end()) return CommitResult{CommitStatus::UnknownBrowser, 0};
        std::uint64_t last = browser->last_applied;
        // Repeats are answered before the scope check, so a resent change gets its recorded id
        // without a second write. Once its pair has been dropped, the entry's own id is returned,
        // which is 0 for a new item.
        if (entry.sequence <= last) {
            auto recorded = std::find_if(browser->applied.begin(), browser->applied.end(),
                                         [&](const AppliedPair& pair) { return pair.first == entry.sequence; });
            return CommitResult{CommitStatus::AlreadyApplied,
                                recorded != browser->applied.end() ? recorded->second : entry.item_id};
        }
        // With `last` at 7, a journal entry must be 8, while an egg may be 9; after that egg, a
        // journal entry 8 counts as already applied.
        if (!egg && entry.sequence != last + 1) return CommitResult{CommitStatus::SequenceGap, 0};
        if (!change_in_scope(vault, scope, entry.is_delete, entry.item_id, entry.item_class, entry.name.view()))
            return CommitResult{CommitStatus::OutOfScope, 0};

        std::uint32_t item_id = entry.item_id;
        if (entry.is_delete) {
            vault_delete(vault, item_id);
        } else {
            if (item_id == 0) item_id = ORVA_TRY(next_item_id(vault));
            ORVA_TRY(vault_put(vault, key, item_id, entry.item_class, entry.name.view(), entry.payload));
        }
        // `browser` points into the local `state`, so these edits reach the Wallet only through
        // `save_host_state`, which must come before `vault_save`.
        browser->last_applied = entry.sequence;
        browser->applied.emplace_back(entry.sequence, item_id);
        // Pairs are appended in rising sequence order, so the first is the oldest.
        if (browser->applied.size() > kMaxAppliedPairs) browser->applied.erase(browser->applied.begin());
        ORVA_TRY(save_host_state(state, vault, key));
        ORVA_TRY(vault_save(vault, key));
        return CommitResult{CommitStatus::Applied, item_id};
    };
    auto result = commit();
    if (!result) vault_discard_changes(vault);
    return result;
}

}  // namespace orva::core
