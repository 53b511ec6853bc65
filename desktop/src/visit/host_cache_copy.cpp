/*
 * Keeps a sealed copy of chosen Wallet items on this computer between visits and feeds it back
 * into a later one. Two layers guard the bytes: the cache key with an optional passphrase inside,
 * and the current user's protector outside. At start only the header is loaded; the items open
 * once the phone has sent this computer's key item, and the end of a visit seals them again. The
 * steps share `state.local_copy`, where a present header means a copy is kept, and the id of the
 * key item in the visit's items. Losing the key at the phone wipes the copy, except while a
 * Portable drive's Wallet is open.
 */
#include "visit/host_cache_copy.hpp"

#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "app/state.hpp"
#include "app/state_push.hpp"
#include "base/file_ops.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/private_files.hpp"
#include "ui_text/failure_texts.hpp"
#include "visit/session_events.hpp"
#include "visit/wallet_writes.hpp"
#include "wallet/hostcache.hpp"

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

/// The protection adds a few dozen bytes; anything much bigger than the largest copy is not ours.
constexpr std::uint64_t kMaxProtectedFile = core::kMaxHostCacheFile + 4096;

/// The link identity's public key, which names this computer's key item.
const core::PublicKey32* link_public_key(const AppState& state) {
    return state.phone.link_identity ? &state.phone.link_identity->public_key : nullptr;
}

/// Adds the item when the phone gave it an id; otherwise its bytes go (and wipe themselves).
void add_cache_item(std::vector<core::CacheItem>& items, std::optional<std::uint32_t> item_id, std::string_view name,
                    std::uint8_t item_class, core::Result<core::SecretBytes> bytes) {
    if (!item_id || !bytes) return;
    items.push_back(core::CacheItem{std::string(name), std::move(*bytes), *item_id, item_class});
}

/// The visit's items that may be kept on this computer, in the copy's order.
std::vector<core::CacheItem> items_to_keep(AppState& state) {
    // Cookies, sign-ins and history each depend on a condition, while bookmarks and sensitive
    // sites are offered every time. Any item without an id from the phone is still dropped by
    // `add_cache_item`.
    const auto& held = state.visit.items;
    std::vector<core::CacheItem> items;
    if (held.wallet_cookies)
        add_cache_item(items, held.id(WalletItem::Cookies), "wallet/cookies", 0,
                       core::SecretBytes(*held.wallet_cookies));
    add_cache_item(items, held.id(WalletItem::Bookmarks), "wallet/bookmarks", 1,
                   core::encode_bookmarks(held.bookmarks));
    {
        // These hosts live in the privacy state behind their own mutex, so they are encoded while
        // it is held.
        auto& sites = *state.privacy.sensitive_sites;
        std::lock_guard lock(sites.mutex);
        add_cache_item(items, held.id(WalletItem::Sensitive), "wallet/sensitive", 0,
                       core::encode_sensitive_sites(sites.hosts));
    }
    if (state.local_copy.local_copy_has_logins)
        add_cache_item(items, held.id(WalletItem::Logins), "wallet/logins", 1, core::encode_logins(held.logins));
    if (held.history.on)
        add_cache_item(items, held.id(WalletItem::History), "wallet/history", 2, core::encode_history(held.history));
    return items;
}

/// Forgets the copy and the visit's hold on it; the key item stays in the Wallet.
void forget_local_copy(AppState& state) {
    // Only memory is cleared here; the file has to be wiped separately, as `wipe_local_copy` does
    // first.
    auto& copy = state.local_copy;
    copy.host_cache.reset();
    copy.local_copy_key.reset();
    copy.local_copy_passphrase.reset();
    copy.local_copy_needs_passphrase = false;
    copy.opened_in_visit = false;
    state.visit.items.id(WalletItem::HostCacheKey).reset();
    state.local_copy_applied = 0;
}

/// The phone no longer holds this computer's key: the copy can never open again.
void wipe_revoked_copy(AppState& state) {
    wipe_local_copy(state, false);
    ui_toast(state, UiText::cache_revoked);
}

}  // namespace

std::optional<fs::path> host_cache_path() {
    auto folder = app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "cache.bin";
}

std::optional<core::SecretBytes> load_host_cache(AppState& state) {
    const auto& path = state.local_copy.path;
    if (!path || !state.phone.protector) return std::nullopt;
    auto read = core::read_file_limited(core::posix_file_ops(), *path, kMaxProtectedFile);
    // The read gives a result around an optional, so a failed read and an absent value both end
    // here.
    if (!read || !*read) return std::nullopt;
    core::SecretBytes sealed(read->value().begin(), read->value().end());
    core::wipe(read->value());
    if (sealed.size() > kMaxProtectedFile) return std::nullopt;
    return dpapi_protect(*state.phone.protector, sealed, ProtectDirection::Unprotect, core::as_bytes(kHostCacheLabel));
}

std::optional<ShownValue> save_host_cache(AppState& state, core::ByteView bytes) {
    std::optional<core::SecretBytes> sealed;
    if (state.phone.protector)
        sealed = dpapi_protect(*state.phone.protector, bytes, ProtectDirection::Protect,
                               core::as_bytes(kHostCacheLabel));
    // A missing protector and a failed protection both leave `sealed` empty and give the same
    // message. Nothing on disk has been touched yet, so an older copy stays as it was.
    if (!sealed) return ShownText(UiText::cache_keyring_failed);
    const auto& path = state.local_copy.path;
    if (!path) return ShownText(UiText::cache_no_data_folder);
    if (!make_private_folder(path->parent_path())) return ShownText(UiText::cache_folder_failed);
    if (!replace_private_file(*path, *sealed)) return ShownText(UiText::cache_write_failed);
    return std::nullopt;
}

void wipe_host_cache_file(const std::optional<fs::path>& path) {
    if (!path) return;
    // The sibling is wiped too, since a write that was cut short can leave sealed bytes there.
    for (const auto& file : {*path, core::atomic_sibling(*path)})
        if (host_cache_file_exists(file)) wipe_file(file);
}

bool host_cache_file_exists(const std::optional<fs::path>& path) {
    // `lstat` does not follow symbolic links, so a link counts as present even when its target is
    // gone.
    struct stat st {};
    return path && ::lstat(path->c_str(), &st) == 0;
}

std::optional<ShownValue> refresh_host_cache_copy(AppState& state) {
    auto& copy = state.local_copy;
    if (!copy.local_copy_key) return ShownText(UiText::cache_no_key);
    const auto* public_key = link_public_key(state);
    if (!public_key) return ShownText(UiText::cache_no_identity);
    // Drops the six characters of "cache/" and keeps the id. `take_host_cache_key_item` cuts the
    // name the same way, and both must agree.
    auto id_text = core::host_cache_item_name(*public_key).substr(6);
    auto items = items_to_keep(state);
    std::optional<std::string_view> passphrase;
    if (copy.local_copy_passphrase) passphrase = copy.local_copy_passphrase->view();
    core::Key32 key = *copy.local_copy_key;
    auto sealed = core::seal_host_cache(id_text, key, passphrase, items, copy.local_copy_has_logins, copy.unix_clock());
    if (!sealed) return failure_value(sealed.error());
    if (auto failure = save_host_cache(state, *sealed)) return failure;
    // The header is read back from the bytes just saved, so memory describes the file on disk. If
    // it cannot be read, no header is held.
    copy.host_cache.reset();
    if (auto header = core::peek_host_cache(*sealed)) copy.host_cache = std::move(*header);
    return std::nullopt;
}

void open_host_cache_with_passphrase(AppState& state) {
    auto& copy = state.local_copy;
    if (!copy.local_copy_key || !copy.host_cache) return;
    // Without the passphrase the file is not even read. The key and header stay, so this function
    // can be called again once a passphrase has been typed.
    if (copy.host_cache->has_passphrase && !copy.local_copy_passphrase) {
        copy.local_copy_needs_passphrase = true;
        ui_open(state, "hood");
        return;
    }
    auto bytes = load_host_cache(state);
    if (!bytes) return;
    std::optional<std::string_view> passphrase;
    if (copy.local_copy_passphrase) passphrase = copy.local_copy_passphrase->view();
    core::Key32 key = *copy.local_copy_key;
    auto items = core::unseal_host_cache(*bytes, key, passphrase, copy.unix_clock());
    if (!items) {
        const auto& error = items.error();
        // A wrong passphrase is told from a ruined copy by the error's text alone. If that wording
        // changes in the core, a mistyped passphrase falls through to the branch below and wipes
        // the copy.
        if (error.kind() == core::CoreError::Kind::Rejected &&
            error.text().find("passphrase is not right") != std::string_view::npos) {
            copy.local_copy_passphrase.reset();
            copy.local_copy_needs_passphrase = true;
            ui_toast(state, UiText::cache_wrong_passphrase);
            return;
        }
        // Passing false leaves the key item in the Wallet and skips the usual notice, as a more
        // exact one follows.
        wipe_local_copy(state, false);
        ui_toast(state, {UiText::cache_unusable, {reason_value(error)}});
        return;
    }
    copy.local_copy_needs_passphrase = false;
    // Taken from the header so that sealing at the end of the visit keeps sign-ins in a copy that
    // had them.
    copy.local_copy_has_logins = copy.host_cache->has_logins;
    copy.opened_in_visit = true;
    // Counts only the items handed over: with four in the copy and one already sent by the phone,
    // it ends at 3.
    std::uint64_t applied = 0;
    for (auto& item : *items) {
        if (state.visit.items.session_item_ids.contains(item.item_id)) continue;  // the phone's is fresher
        core::session_event::ItemArrived arrived{core::SecretString(item.name), std::move(item.data), 0, item.item_id,
                                                 item.item_class};
        on_session_event(state, std::move(arrived));
        applied += 1;
    }
    state.local_copy_applied = applied;
}

void load_host_cache_at_start(AppState& state) {
    auto& copy = state.local_copy;
    auto bytes = load_host_cache(state);
    if (!bytes) {
        // No bytes can mean no file, or a file that could not be read or unprotected; an existing
        // one is wiped in either case. A missing protector also gives no bytes, so it must be in
        // the state before this runs.
        if (host_cache_file_exists(copy.path)) wipe_host_cache_file(copy.path);
        return;
    }
    auto header = core::peek_host_cache(*bytes);
    // The expiry second itself is already too late: a copy that expires at 1000 is kept at 999 and
    // wiped at 1000.
    if (header && copy.unix_clock() < header->expires && state.phone.remember_pairing) {
        copy.host_cache = std::move(*header);
        return;
    }
    wipe_host_cache_file(copy.path);
}

void take_host_cache_key_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t item_id) {
    const auto* public_key = link_public_key(state);
    // The full name is compared first, which also makes the cut at six characters below valid.
    if (!public_key || core::host_cache_item_name(*public_key) != name) return;
    state.visit.items.id(WalletItem::HostCacheKey) = item_id;
    state.local_copy.local_copy_key = core::read_host_cache_key_record(name.substr(6), bytes);
    // When the record gave no key, the opener returns at once and the copy stays closed.
    if (state.local_copy.host_cache) open_host_cache_with_passphrase(state);
}

void take_host_cache_key_gone(AppState& state, std::uint32_t item_id) {
    auto& key_item = state.visit.items.id(WalletItem::HostCacheKey);
    // An empty id equals no number, so before the key item has arrived this returns for whatever
    // item is gone.
    if (key_item != item_id) return;
    key_item.reset();
    state.local_copy.local_copy_key.reset();
    if (state.local_copy.host_cache && !portable_wallet_open(state)) wipe_revoked_copy(state);
}

void check_host_cache_key_arrived(AppState& state) {
    // Call this only after the phone's pushed items are all in, or a key still on its way would
    // look revoked. Guest visits and Portable drives are left out, so a missing key there does not
    // cost the owner the copy.
    if (!state.local_copy.host_cache || state.local_copy.local_copy_key || state.visit.guest_until ||
        portable_wallet_open(state))
        return;
    wipe_revoked_copy(state);
}

void end_local_copy_visit(AppState& state) {
    auto& copy = state.local_copy;
    // A copy that never opened in this visit (its passphrase not typed, or typed wrong) is left as
    // it is: sealing it again would drop the passphrase the owner chose.
    bool reseal = copy.host_cache && copy.local_copy_key && copy.opened_in_visit && !copy.local_copy_needs_passphrase &&
                  state.visit.wallet_ready && !state.visit.guest_until && !portable_wallet_open(state);
    // Sealing comes before the resets below because it reads the key, the passphrase and the
    // sign-ins mark. A failure is only noted, and the visit still ends.
    if (reseal)
        if (auto failure = refresh_host_cache_copy(state))
            note_error(state, ShownText(UiText::problem_copy_not_refreshed, {*failure}));
    copy.local_copy_key.reset();
    copy.local_copy_passphrase.reset();
    copy.local_copy_has_logins = false;
    copy.local_copy_needs_passphrase = false;
    copy.opened_in_visit = false;
    state.visit.items.id(WalletItem::HostCacheKey).reset();
    // Ids left from this visit would make the next opening skip items as if the phone had already
    // sent them. The header is kept, so the next visit can open the copy.
    state.visit.items.session_item_ids.clear();
    state.local_copy_applied = 0;
}

void wipe_local_copy(AppState& state, bool tell) {
    wipe_host_cache_file(state.local_copy.path);
    if (tell) {
        // The id is read before `forget_local_copy` clears it; without it the phone could not be
        // asked to delete the key item.
        auto key_item = state.visit.items.id(WalletItem::HostCacheKey);
        // Entered with no name: the deletion must not pass for a write of the key item.
        if (key_item && *key_item != 0 && state.has_session()) wallet_delete(state, *key_item, "");
        ui_toast(state, UiText::cache_wiped);
    }
    forget_local_copy(state);
}

bool portable_wallet_open(const AppState& state) { return state.visit.portable.has_value(); }

}  // namespace orva::desktop
