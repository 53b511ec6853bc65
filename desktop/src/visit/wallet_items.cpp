/*
 * Sorts each item that arrives from the phone by its name, decodes it and puts it into the visit's
 * state. apply_arrived_item records the item's id before looking at the content, so later writes
 * can refer to it. Content that cannot be decoded is noted as an error and the previous value
 * stays. Items with a write of the shell's own still waiting are mostly left alone, and
 * note_write_acknowledged fills in the ids of newly created items once the phone answers.
 */
#include "visit/wallet_items.hpp"

#include <array>

#include "visit/briefcase_items.hpp"
#include "visit/host_cache_copy.hpp"
#include "visit/login_fill.hpp"
#include "app/loop.hpp"
#include "app/page_protection.hpp"
#include "app/privacy.hpp"
#include "visit/page_cookies.hpp"
#include "app/state.hpp"
#include "app/state_push.hpp"
#include "base/text.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

// Indexed by the number of the WalletItem value, so the order has to follow that enum. The empty
// entry has no fixed name, and item_of skips it so that an empty name matches nothing.
constexpr std::array<std::string_view, kWalletItemCount> kNames = {
    "wallet/cookies",   "wallet/bookmarks", "",
    "wallet/sensitive", "wallet/theme",     "wallet/display",
    "wallet/logins",    "wallet/notes",     "wallet/folders",
    "wallet/history",   "wallet/session",   "wallet/relay",
};

constexpr std::size_t kMaxNamedText = 65'536;

/// The bytes as text when they are valid UTF-8 and at most 64 KiB long.
std::optional<std::string> small_text(core::ByteView bytes) {
    auto text = core::as_text(bytes);
    if (text.size() > kMaxNamedText || !core::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

void note_unreadable(AppState& state, std::string_view what, const core::CoreError& error) {
    note_error(state, ShownText(UiText::problem_item_unreadable, {what, failure_value(error)}));
}

std::optional<WalletItem> item_of(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (!kNames[i].empty() && kNames[i] == name) return static_cast<WalletItem>(i);
    return std::nullopt;
}

}  // namespace

void apply_zoom(AppState& state) {
    // The setting is a percentage: 125 gives a factor of 1.25, and without settings the factor is
    // 1.0.
    double factor = state.visit.display_settings ? state.visit.display_settings->text_size / 100.0 : 1.0;
    for (auto* view : {state.views.ui_view.get(), state.views.page_view.get()})
        if (view) view->set_zoom(factor);
    set_page_language(state);  // the language came with the zoom
    layout_views(state);
}

std::string_view wallet_item_name(WalletItem item) { return kNames[static_cast<std::size_t>(item)]; }

WalletWriter no_wallet_writer() {
    WalletWriter writer;
    // Returning no recorded write makes callers take their failure path, as they would for a write
    // that could not be made.
    writer.put = [](AppState&, std::uint32_t, std::uint8_t, std::string_view, core::ByteView) {
        return std::optional<RecordedWrite>();
    };
    writer.awaiting = [](const AppState&, std::string_view) { return false; };
    return writer;
}

void clear_wallet_items(WalletItems& items) {
    items = WalletItems{};  // the secret types wipe themselves
}

void note_write_acknowledged(WalletItems& items, std::uint64_t sequence, std::uint32_t item_id) {
    // An item id of 0 means the acknowledgement names no item; the waiting mark is still cleared
    // below, but no id is stored.
    if (item_id != 0) items.held_item_ids.insert(item_id);
    for (std::size_t i = 0; i < kWalletItemCount; ++i) {
        // creation holds the sequence of the write that creates an item. If it is 7 for some item
        // and sequence 7 is acknowledged with item id 42, the mark is cleared and 42 becomes that
        // item's id. Empty marks match no sequence.
        if (items.creation[i] != sequence) continue;
        items.creation[i].reset();
        if (item_id != 0) items.ids[i] = item_id;
    }
    for (auto& [name, item] : items.named) {
        if (item.creation != sequence) continue;
        item.creation.reset();
        if (item_id != 0) item.id = item_id;
    }
}

std::optional<std::string> look_index(std::string_view name) {
    // An unknown look gives no result, so the caller keeps the look already in use.
    for (std::string_view look : {"orva", "sand", "ember", "banded", "contrast"})
        if (look == name) return std::string(look);
    return std::nullopt;
}

void apply_arrived_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t request_id,
                        std::uint32_t item_id, std::uint8_t /*item_class*/) {
    auto& items = state.visit.items;
    // A key item of a local copy: only this computer's own counts.
    if (name.starts_with("cache/")) {
        take_host_cache_key_item(state, name, bytes, item_id);
        return;
    }
    // Request id 0 marks an item the phone pushed by itself; other ids belong to items that were
    // asked for.
    bool pushed = request_id == 0;
    if (pushed) items.session_item_ids.insert(item_id);
    state.items_received += 1;
    state.bytes_received += bytes.size();
    // Until the Wallet is ready, a pushed item is skipped when its id is already held, either from
    // a requested arrival or from an acknowledged write. It has still been counted above.
    if (pushed && items.held_item_ids.contains(item_id) && !state.visit.wallet_ready) return;
    if (!pushed) items.held_item_ids.insert(item_id);
    if (take_briefcase_item(state, name, bytes, item_id)) return;

    // While the shell's own write of this name is waiting, the arriving bytes must not replace the
    // newer local value.
    auto busy = [&] { return state.wallet_writer.awaiting && state.wallet_writer.awaiting(state, name); };

    if (name == "wallet/home" || name == "wallet/tabs") {
        auto& entry = items.named[std::string(name)];
        entry.id = item_id;
        if (busy()) return;
        // Text over 65,536 bytes or not valid UTF-8 clears the stored text instead of leaving the
        // old one.
        entry.text = small_text(bytes);
        push_state(state);
        return;
    }
    auto item = item_of(name);
    if (!item) return;
    items.id(*item) = item_id;

    switch (*item) {
        case WalletItem::Notes: {
            // Notes are decoded only while they are shown. They are handled before the busy check,
            // so a waiting write does not hold them back.
            if (!items.notes_shown) return;
            auto notes = core::decode_notes(bytes);
            if (!notes) return note_unreadable(state, "notes", notes.error());
            items.notes = std::move(*notes);
            push_state(state);
            return;
        }
        case WalletItem::HostCacheKey: return;
        default: break;
    }
    if (busy()) return;

    switch (*item) {
        case WalletItem::Theme:
            if (auto look = look_index(core::as_text(bytes))) state.visit.look = *look;
            return;
        case WalletItem::Logins: {
            auto logins = core::decode_logins(bytes);
            if (!logins) return note_unreadable(state, "logins", logins.error());
            items.logins = std::move(*logins);
            return;
        }
        case WalletItem::Cookies: restore_page_cookies(state, bytes); return;
        case WalletItem::Display: {
            auto display = core::decode_display_settings(bytes);
            if (!display) {
                note_error(state, ShownText(UiText::problem_display_unreadable, {failure_value(display.error())}));
                return;
            }
            // Stored first, because apply_zoom takes its factor from these settings.
            state.visit.display_settings = DisplaySettings{display->zoom_percent, display->language};
            apply_zoom(state);
            return;
        }
        case WalletItem::Session: {
            auto settings = core::decode_session_settings(bytes);
            if (!settings) {
                note_error(state, ShownText(UiText::problem_session_unreadable, {failure_value(settings.error())}));
                return;
            }
            state.visit.idle_minutes = settings->idle_minutes;
            state.visit.egg_hours = settings->egg_hours;
            return;
        }
        case WalletItem::History: {
            if (items.history_save_due) return;  // the shell's newer visits win until they are saved
            auto history = core::decode_history(bytes);
            if (!history) return note_unreadable(state, "history", history.error());
            items.history = std::move(*history);
            return;
        }
        case WalletItem::Folders:
            // As with the named texts above, unusable content clears the folders.
            items.folders_text = small_text(bytes);
            push_state(state);
            return;
        case WalletItem::Bookmarks: {
            auto bookmarks = core::decode_bookmarks(bytes);
            if (!bookmarks) return note_unreadable(state, "bookmarks", bookmarks.error());
            items.bookmarks = std::move(*bookmarks);
            return;
        }
        case WalletItem::Sensitive: {
            auto sites = core::decode_sensitive_sites(bytes);
            if (!sites) return note_unreadable(state, "sensitive-sites", sites.error());
            replace_sensitive_hosts(*state.privacy.sensitive_sites, std::move(*sites));
            return;
        }
        case WalletItem::Relay: {
            auto settings = core::decode_hop_settings(bytes);
            if (!settings) {
                // The settings and the route stay as they were.
                note_error(state, ShownText(UiText::problem_relay_unreadable, {failure_value(settings.error())}));
                return;
            }
            // The settings have to be in place before the call below, which is given only the
            // state.
            state.visit.hop_settings = std::move(*settings);
            apply_relay_settings(state);
            return;
        }
        default: return;
    }
}

}  // namespace orva::desktop
