/*
 * Turns one sealed egg into a committed Wallet change. The device keys in the host state open it,
 * the parsed entry is held against the egg's own header and the session's scope, and only then is
 * the commit made. Content that fails a check gives a refusal as an ordinary result, while a
 * failure to load the state or to commit goes back as an error.
 */
#include "phone/egg_hatching.hpp"

#include <algorithm>

#include "link/eggs.hpp"
#include "phone/phone_items.hpp"
#include "base/bytes.hpp"

namespace orva::core {

namespace {
constexpr HatchResult kRefused{kCrumbRefused, 0};
}  // namespace

Result<HatchResult> hatch_egg(Vault& vault, const WalletKey& key, const SessionScope& scope, ByteView egg,
                              std::uint64_t now) {
    if (scope.guest) return kRefused;
    auto state = ORVA_TRY(load_host_state(vault, key));
    KnownDevices known;
    for (const auto& browser : state.browsers) known.emplace(browser.device_id, browser.device_key);

    ReplaySet seen;  // a replay is caught by the browser's sequence instead
    auto plaintext = open_crumb(key, egg, known, seen, now);
    if (!plaintext) return kRefused;
    auto entry = parse_journal_entry(*plaintext);
    if (!entry) return kRefused;

    // open_crumb has read the header: 16 bytes of device id, then the 64-bit sequence.
    ByteReader header(egg);
    auto device_id = header.array<16>();
    auto sequence = header.u64();
    // The entry's sequence must equal the header's: header 7 with entry 6 is refused before
    // anything is committed.
    if (!device_id || !sequence || !known.contains(*device_id) || *sequence != entry->sequence) return kRefused;
    if (entry->is_delete && entry->item_id == 0) return kRefused;
    if (!change_in_scope(vault, scope, entry->is_delete, entry->item_id, entry->item_class, entry->name.view()))
        return kRefused;

    auto commit = ORVA_TRY(commit_change(vault, key, scope, *device_id, *entry, true));
    switch (commit.status) {
        case CommitStatus::Applied: return HatchResult{kCrumbApplied, commit.item_id};
        case CommitStatus::AlreadyApplied: return HatchResult{kCrumbNotNewer, commit.item_id};
        default: return kRefused;
    }
}

}  // namespace orva::core
