// The UI commands that change the owner's bookmarks, history, sign-ins and the UI's own items in
// the Wallet, and the page commands that open them.
#pragma once

#include <string>
#include <string_view>

#include "app/state.hpp"

namespace orva::desktop {

/// The Wallet can take a write of the item: the link is live or lost, the Wallet is ready and no
/// first write of the item waits for its acknowledgement.
bool item_writable(const AppState& state, WalletItem item);

/// Hands a whole encoded item to the write routine; a first write marks the item's creation.
std::optional<RecordedWrite> write_item(AppState& state, WalletItem item, std::uint8_t item_class,
                                        core::ByteView payload);

/// Bookmarks the page shown; says what became of the change.
void save_bookmark(AppState& state);
/// Deletes bookmark number `argument`; the deletion is undone when the change is not recorded.
void delete_bookmark(AppState& state, std::string_view argument);

/// Turns history keeping on or off (off empties it) and stores the history.
void set_history_recording(AppState& state, bool on);

/// Writes the history when a save is due and the Wallet can take it. While the link is lost the
/// save waits for the link, unless `while_lost` (the visit is ending) lets it be sealed once.
void save_history_item(AppState& state, bool while_lost = false);

/// Adds a visit of the page shown to the history while a Wallet is open; a change makes a save due.
void record_history(AppState& state);

/// Asks the page for the sign-in typed into it; the answer comes back as `LoginCapture`.
void read_login_for_page(AppState& state);
/// Keeps the page's answer as the sign-in offered for saving when it is for the page shown.
void offer_login_capture(AppState& state, std::string& answer);
void save_login(AppState& state);
void delete_login(AppState& state, std::string_view argument);
/// Shows the outcome of a login fill.
void report_autofill_result(AppState& state, std::string_view answer);

/// Stores "wallet/home" or "wallet/tabs": the name, a newline and the UI's JSON text.
void set_item(AppState& state, std::string_view argument);

void command_bookmark(AppState& state, const std::string& argument, LoopControl& control);
void command_bookmark_delete(AppState& state, const std::string& argument, LoopControl& control);
void command_history(AppState& state, const std::string& argument, LoopControl& control);
void command_history_clear(AppState& state, const std::string& argument, LoopControl& control);
void command_item_set(AppState& state, const std::string& argument, LoopControl& control);
void command_login_read(AppState& state, const std::string& argument, LoopControl& control);
void command_login_save(AppState& state, const std::string& argument, LoopControl& control);
void command_login_fill(AppState& state, const std::string& argument, LoopControl& control);
void command_login_delete(AppState& state, const std::string& argument, LoopControl& control);
void command_login_cancel(AppState& state, const std::string& argument, LoopControl& control);
void command_open_bookmark(AppState& state, const std::string& argument, LoopControl& control);
void command_open_recent(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
