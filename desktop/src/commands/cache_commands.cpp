/*
 * Turns on, unlocks and wipes the copy of Wallet items kept on this computer. Turning it on runs
 * in a fixed order: the checks come first, then a new key record is made and handed to the Wallet
 * writer, and once that write is recorded the key enters the shared local copy state and the copy
 * is refreshed. A refusal before that point leaves the existing copy and its key as they were. The
 * passphrase command works on the same state, but acts only while the copy waits for a passphrase.
 */
#include "commands/cache_commands.hpp"

#include "app/state_push.hpp"
#include "base/text.hpp"
#include "visit/host_cache_copy.hpp"
#include "wallet/hostcache.hpp"
#include "visit/wallet_from_phone.hpp"

namespace orva::desktop {

namespace {

// Counted in characters, not bytes: ten letters "é" take twenty bytes in UTF-8 and just meet this
// minimum, while five of them fill ten bytes and fail.
constexpr std::size_t kMinPassphraseCharacters = 10;

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += core::decode_utf8_char(text, at).length) ++count;
    return count;
}

/// The Wallet is open from the phone itself: a live session past its pushes, not a guest's nor a
/// Portable drive's.
/// A write of this computer's key item still waits for the phone: a second one would make a
/// second key item, or race the first.
bool key_item_pending(const AppState& state, std::string_view item_name) {
    // A creation recorded earlier has a sequence here even though the item has no id yet. The
    // writer's own check is optional, and without it the sequence alone decides.
    return state.visit.items.creation_of(WalletItem::HostCacheKey).has_value() ||
           (state.wallet_writer.awaiting && state.wallet_writer.awaiting(state, item_name));
}

}  // namespace

void enable_local_copy(AppState& state, std::string_view argument) {
    // Only the first line feed splits: "1\nabc" gives the mark "1" and the passphrase "abc", and
    // later line feeds belong to the passphrase. With no line feed the whole argument is the mark
    // and the passphrase is empty.
    auto newline = argument.find('\n');
    auto logins_mark = argument.substr(0, newline);
    auto passphrase = newline == std::string_view::npos ? std::string_view() : argument.substr(newline + 1);
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::cache_needs_wallet);
        return;
    }
    if (!state.phone.remember_pairing || !state.phone.pinned_phone_key) {
        ui_toast(state, UiText::cache_needs_remember);
        return;
    }
    // An empty passphrase passes, since it means a copy without one; the minimum applies only when
    // something was typed.
    if (!passphrase.empty() && character_count(passphrase) < kMinPassphraseCharacters) {
        ui_toast(state, UiText::cache_short_passphrase);
        return;
    }
    if (!state.phone.link_identity || !state.wallet_writer.put) return;
    const auto& public_key = state.phone.link_identity->public_key;
    auto fresh = core::new_host_cache_key(public_key, state.local_copy.unix_clock());
    // The check needs the name of the fresh item, so the key is made first. Nothing has been
    // stored yet, and returning here simply drops it.
    if (key_item_pending(state, fresh.item_name)) {
        ui_toast(state, UiText::signin_busy);
        return;
    }
    auto key = core::read_host_cache_key_record(fresh.id_hex, fresh.record);
    if (!key) return;
    auto& items = state.visit.items;
    auto known = items.id(WalletItem::HostCacheKey);
    // An id of 0 stands for an item not known yet; a known id is passed on, so the write goes to
    // that item.
    auto recorded = state.wallet_writer.put(state, known.value_or(0), 0, fresh.item_name, fresh.record);
    if (!recorded) {
        ui_toast(state, UiText::cache_key_not_kept);
        return;
    }
    // Remembering the sequence makes key_item_pending refuse a second creation until this one is
    // settled.
    if (!known) items.creation_of(WalletItem::HostCacheKey) = recorded->sequence;
    auto& copy = state.local_copy;
    copy.local_copy_key = std::move(*key);
    // Clears a passphrase left from an earlier copy, so turning the copy on without one does not
    // keep using the old one.
    copy.local_copy_passphrase.reset();
    if (!passphrase.empty()) copy.local_copy_passphrase.emplace(passphrase);
    copy.local_copy_has_logins = logins_mark == "1";
    copy.local_copy_needs_passphrase = false;
    copy.opened_in_visit = true;
    if (auto failure = refresh_host_cache_copy(state)) {
        ui_toast(state, {UiText::cache_not_saved, {*failure}});
        return;
    }
    ui_toast(state, UiText::cache_kept);
}

void set_local_copy_passphrase(AppState& state, std::string_view passphrase) {
    // A passphrase that arrives when none is awaited is ignored, so it cannot replace the one in
    // use.
    if (passphrase.empty() || !state.local_copy.local_copy_needs_passphrase) return;
    state.local_copy.local_copy_passphrase.emplace(passphrase);
    open_host_cache_with_passphrase(state);
}

void command_cache_enable(AppState& state, const std::string& argument, LoopControl&) {
    enable_local_copy(state, argument);
}

void command_cache_pass(AppState& state, const std::string& argument, LoopControl&) {
    set_local_copy_passphrase(state, argument);
}

void command_cache_wipe(AppState& state, const std::string&, LoopControl&) { wipe_local_copy(state, true); }

}  // namespace orva::desktop
