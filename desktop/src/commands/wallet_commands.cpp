/*
 * Keeps the visit's bookmarks, logins, history and named page items in step with the wallet. The
 * shell's copies live in `state.visit.items`, and a change is encoded as a whole list and handed
 * to `state.wallet_writer.put`. An item without a known id is written with id 0 and the write's
 * sequence is remembered as its creation; while that is set, the item takes no further write. When
 * a write fails, bookmarks and logins keep or get back their earlier list, while history stays
 * marked as due.
 */
#include "commands/wallet_commands.hpp"

#include "visit/login_fill.hpp"
#include "app/state_push.hpp"
#include "app/event_handler.hpp"
#include "app/unix_time.hpp"

namespace orva::desktop {

namespace {

// Bookmarks and logins are written with the first class, history and the named page items with the
// second.
constexpr std::uint8_t kBrowserClass = 1;
constexpr std::uint8_t kLaterClass = 2;

// A link lost during the visit still counts as open, so changes can be recorded while it is down.
// In both cases the wallet must have become ready first.
bool wallet_open(const AppState& state) {
    return (state.visit.link_state == LinkState::Live || link_down_in_visit(state)) && state.visit.wallet_ready;
}

bool guest_visit(const AppState& state) { return state.visit.guest_until.has_value(); }

/// Gives true when the list was recorded; the shell's list is replaced only then.
bool save_logins_item(AppState& state, std::vector<core::LoginEntry> logins) {
    // A closed wallet and a logins item whose creation is still pending get the same message.
    if (!item_writable(state, WalletItem::Logins)) {
        ui_toast(state, UiText::signin_busy);
        return false;
    }
    auto encoded = core::encode_logins(logins);
    if (!encoded) {
        note_core_error(state, encoded.error());
        return false;
    }
    if (!write_item(state, WalletItem::Logins, kBrowserClass, *encoded)) {
        ui_toast(state, UiText::signin_not_saved);
        return false;
    }
    // The new list is taken over only after the write was recorded, so the shell never lists a
    // login the wallet didn't get.
    state.visit.items.logins = std::move(logins);
    return true;
}

core::LoginEntry copy_login(const core::LoginEntry& login) {
    // Saving and deleting rebuild the list from these copies. A field added to `LoginEntry` must
    // be added here too, or each kept login would lose it at the next change.
    return core::LoginEntry{login.host, login.user, login.password, login.extra, login.saved_at};
}

}  // namespace

// Gives nothing when there is no writer or the write was not recorded. Example: the first bookmark
// has no id, so 0 is passed; if the write comes back with sequence 17, 17 is stored as the
// creation and `item_writable` gives false for bookmarks from then on, until that mark is cleared.
std::optional<RecordedWrite> write_item(AppState& state, WalletItem item, std::uint8_t item_class,
                                        core::ByteView payload) {
    if (!state.wallet_writer.put) return std::nullopt;
    auto known = state.visit.items.id(item);
    auto recorded = state.wallet_writer.put(state, known.value_or(0), item_class, wallet_item_name(item), payload);
    if (recorded && !known) state.visit.items.creation_of(item) = recorded->sequence;
    return recorded;
}

// A second write during a pending creation would go out with id 0 again, as if the item were still
// to be created.
bool item_writable(const AppState& state, WalletItem item) {
    return wallet_open(state) && !state.visit.items.creation_of(item).has_value();
}

void save_bookmark(AppState& state) {
    if (!item_writable(state, WalletItem::Bookmarks)) {
        ui_toast(state, UiText::bookmark_wallet_closed);
        return;
    }
    if (state.visit.url.size() < 9 || !state.visit.url.starts_with("https://") || state.visit.failed_url) {
        ui_toast(state, UiText::bookmark_not_secure);
        return;
    }
    auto& bookmarks = state.visit.items.bookmarks;
    // Addresses are compared exactly, so two that differ only in a final slash are two bookmarks.
    for (const auto& b : bookmarks)
        if (b.url.view() == state.visit.url) {
            ui_toast(state, UiText::bookmark_exists);
            return;
        }
    // The entry is added before encoding because the whole list is written. Each failure below
    // must therefore take it off again.
    bookmarks.push_back(core::BookmarkEntry{core::SecretString(state.visit.title),
                                            core::SecretString(state.visit.url)});
    auto encoded = core::encode_bookmarks(bookmarks);
    if (!encoded) {
        bookmarks.pop_back();
        note_core_error(state, encoded.error());
        return;
    }
    auto recorded = write_item(state, WalletItem::Bookmarks, kBrowserClass, *encoded);
    if (!recorded) {
        bookmarks.pop_back();
        ui_toast(state, UiText::bookmark_not_saved);
        return;
    }
    switch (recorded->route) {
        case WriteRoute::Sent: ui_toast(state, UiText::bookmark_saved); break;
        case WriteRoute::Sealed: ui_toast(state, UiText::bookmark_sealed); break;
        case WriteRoute::Kept:
            // Without strict mode nothing was sealed because of a guest visit or a clutch failure, which
            // the link-lost and clutch messages already explain.
            if (state.phone.strict_mode) ui_toast(state, UiText::bookmark_kept);
            break;
    }
}

void delete_bookmark(AppState& state, std::string_view argument) {
    auto index = parse_index(argument);
    auto& bookmarks = state.visit.items.bookmarks;
    // The page sends a position, which may be out of date; one past the end is ignored without a
    // message.
    if (!index || *index >= bookmarks.size()) return;
    if (!item_writable(state, WalletItem::Bookmarks)) {
        ui_toast(state, UiText::bookmark_change_wallet_closed);
        return;
    }
    auto at = bookmarks.begin() + static_cast<std::ptrdiff_t>(*index);
    // The removed entry is kept for two uses: to restore the list and to name it in the message.
    // With A, B, C and index 1 the list A, C is written; if that fails, B goes back in at 1 and
    // the order is as before.
    auto removed = std::move(*at);
    bookmarks.erase(at);
    auto encoded = core::encode_bookmarks(bookmarks);
    std::optional<RecordedWrite> recorded;
    if (encoded) recorded = write_item(state, WalletItem::Bookmarks, kBrowserClass, *encoded);
    // A failed encoding leaves `recorded` empty as well, so both failures end here.
    if (!recorded) {
        bookmarks.insert(bookmarks.begin() + static_cast<std::ptrdiff_t>(*index), std::move(removed));
        ui_toast(state, UiText::bookmark_not_deleted);
    } else {
        // A bookmark without a title is named by its address.
        ui_toast(state, {UiText::bookmark_deleted,
                         {std::string(removed.title.view().empty() ? removed.url.view() : removed.title.view())}});
    }
    push_state(state);
}

void set_history_recording(AppState& state, bool on) {
    // This test comes first so that a guest is told about the guest visit, not about a closed
    // wallet.
    if (guest_visit(state)) {
        ui_toast(state, UiText::history_guest);
        return;
    }
    if (!wallet_open(state)) {
        ui_toast(state, UiText::history_wallet_closed);
        return;
    }
    core::set_history_on(state.visit.items.history, on);
    // The change is marked as due before the save is tried. If the save can't run now, the mark
    // stays and a later save carries the change.
    state.visit.items.history_save_due = true;
    save_history_item(state);
}

void save_history_item(AppState& state, bool while_lost) {
    auto& items = state.visit.items;
    if (!items.history_save_due || !item_writable(state, WalletItem::History)) return;
    // Every save is the whole history: sealed per page load it would fill the clutch within a few
    // pages, so while the link is lost the save waits for the link (or for the end of the visit).
    if (link_down_in_visit(state) && !while_lost) return;
    auto encoded = core::encode_history(items.history);
    if (!encoded) {
        note_core_error(state, encoded.error());
        return;
    }
    // The mark is cleared only by a recorded write, so a failed one is tried again at the next
    // save.
    if (write_item(state, WalletItem::History, kLaterClass, *encoded)) items.history_save_due = false;
}

void record_history(AppState& state) {
    if (!wallet_open(state)) return;
    // This only adds the visit in memory and marks the history as due; the writing is left to
    // `save_history_item`.
    if (core::history_add_visit(state.visit.items.history, state.visit.url, state.visit.title, unix_now()))
        state.visit.items.history_save_due = true;
}

void read_login_for_page(AppState& state) {
    if (!wallet_open(state) || !current_login_site(state)) {
        ui_toast(state, UiText::signin_no_page);
        return;
    }
    if (!state.views.page_view) return;
    // The script answers later, so the callback holds copies of the sender and the link generation
    // and not a reference to the state. The generation travels with the answer, which ties it to
    // the link under which it was asked for.
    auto sender = state.loop_sender;
    auto generation = state.phone.link_generation;
    state.views.page_view->run_script(login_capture_script(), [sender, generation](ScriptResult result) {
        sender.post(event::LoginCapture{std::move(result.text), generation});
    });
}

void offer_login_capture(AppState& state, std::string& answer) {
    auto captured = parse_login_capture(answer);
    // The raw answer can hold a typed password, so it is wiped straight after parsing and before
    // the first early return.
    core::wipe(answer);
    auto site = current_login_site(state);
    // The page may have changed while the script ran, so the captured site must still be the
    // current one.
    if (!captured || !site || captured->site.view() != *site) {
        ui_toast(state, UiText::signin_nothing_typed);
        return;
    }
    // The login is only offered here. It waits in memory until `save_login` records it or the
    // cancel command drops it.
    state.visit.items.login_offer = core::LoginEntry{std::move(captured->site), std::move(captured->user),
                                                     std::move(captured->password), core::SecretString(), unix_now()};
    ui_open(state, "logins");
}

void save_login(AppState& state) {
    auto& offer = state.visit.items.login_offer;
    if (!offer) return;
    std::vector<core::LoginEntry> logins;
    // A stored login is replaced only when host and user both match. With ann and bob stored for
    // one host, an offer for ann gives the list bob, ann: the other account stays and the new
    // entry goes last.
    for (const auto& login : state.visit.items.logins)
        if (login.host.view() != offer->host.view() || login.user.view() != offer->user.view())
            logins.push_back(copy_login(login));
    logins.push_back(copy_login(*offer));
    if (!save_logins_item(state, std::move(logins))) return;  // the offer stays, to try again
    offer.reset();
    ui_toast(state, UiText::signin_saved);
}

void delete_login(AppState& state, std::string_view argument) {
    auto index = parse_index(argument);
    if (!index || *index >= state.visit.items.logins.size()) return;
    std::vector<core::LoginEntry> logins;
    for (std::size_t i = 0; i < state.visit.items.logins.size(); ++i)
        if (i != *index) logins.push_back(copy_login(state.visit.items.logins[i]));
    // The name is copied before the save, because a successful save replaces the list and the
    // index would then point at the next login or past the end.
    std::string site(state.visit.items.logins[*index].host.view());
    if (save_logins_item(state, std::move(logins))) ui_toast(state, {UiText::signin_deleted, {site}});
}

void report_autofill_result(AppState& state, std::string_view answer) {
    switch (parse_autofill_answer(answer)) {
        case AutofillAnswer::Filled: ui_toast(state, UiText::signin_filled); return;
        case AutofillAnswer::NoForm: ui_toast(state, UiText::signin_no_form); return;
        case AutofillAnswer::PageChanged: ui_toast(state, UiText::signin_page_changed); return;
    }
}

void set_item(AppState& state, std::string_view argument) {
    auto newline = argument.find('\n');
    if (newline == std::string_view::npos) return;
    auto name = argument.substr(0, newline);
    // Only the first newline separates name and content, so the content may have newlines of its
    // own.
    auto content = argument.substr(newline + 1);
    if (name != "wallet/home" && name != "wallet/tabs") return;
    if (!wallet_open(state) || guest_visit(state)) return;
    // The content must be 1 to 65,536 bytes long and begin with a brace. Nothing more is checked,
    // so it is not known to be valid JSON.
    if (content.empty() || content.size() > 65'536 || !content.starts_with('{')) return;
    auto& entry = state.visit.items.named[std::string(name)];
    if (entry.creation) return;
    if (!state.wallet_writer.put) return;
    // The same id rule as in `write_item`, applied to entries found by name: 0 for an item without
    // an id, and then the creation mark, which blocks the next write.
    auto recorded = state.wallet_writer.put(state, entry.id.value_or(0), kLaterClass, name, core::as_bytes(content));
    if (!recorded) return;
    // The text the shell holds changes only after the write was recorded.
    entry.text = std::string(content);
    if (!entry.id) entry.creation = recorded->sequence;
    push_state(state);
}

void command_bookmark(AppState& state, const std::string&, LoopControl&) { save_bookmark(state); }
void command_bookmark_delete(AppState& state, const std::string& argument, LoopControl&) {
    delete_bookmark(state, argument);
}
void command_history(AppState& state, const std::string& argument, LoopControl&) {
    set_history_recording(state, argument == "1");
}
void command_history_clear(AppState& state, const std::string&, LoopControl&) {
    if (!state.visit.items.history.on) return;
    // Clearing is switching off and on again, each with its own save. If the first save creates
    // the item, the second finds the creation pending and stays due.
    set_history_recording(state, false);
    set_history_recording(state, true);
}
void command_item_set(AppState& state, const std::string& argument, LoopControl&) { set_item(state, argument); }
void command_login_read(AppState& state, const std::string&, LoopControl&) { read_login_for_page(state); }
void command_login_save(AppState& state, const std::string&, LoopControl&) { save_login(state); }
void command_login_fill(AppState& state, const std::string& argument, LoopControl&) { fill_login(state, argument); }
void command_login_delete(AppState& state, const std::string& argument, LoopControl&) { delete_login(state, argument); }
void command_login_cancel(AppState& state, const std::string&, LoopControl&) { state.visit.items.login_offer.reset(); }

void command_open_bookmark(AppState& state, const std::string& argument, LoopControl&) {
    auto index = parse_index(argument);
    if (!index || *index >= state.visit.items.bookmarks.size()) return;
    // The address is copied out of the list, so the navigation doesn't depend on the bookmark
    // staying where it is.
    std::string address(state.visit.items.bookmarks[*index].url.view());
    navigate_page(state, address);
}

void command_open_recent(AppState& state, const std::string& argument, LoopControl&) {
    auto index = parse_index(argument);
    if (!index) return;
    if (auto address = recent_url_at(state.visit.items.history, *index)) navigate_page(state, *address);
}

}  // namespace orva::desktop
