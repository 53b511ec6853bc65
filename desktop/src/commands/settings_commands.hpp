// The owner's settings as the UI page changes them: the look, the language and zoom, the idle limit
// and the lifetime of eggs, the sensitive sites, and the notes panel. Each is applied to the shell
// at once and then written to the Wallet when the item can take it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state.hpp"

namespace orva::desktop {

/// One of the five look names; any other text (a capital letter included) changes nothing.
void set_look(AppState& state, std::string_view name);

/// "language|zoom": "en" or "es", and 100, 125, 150, 175 or 200; a part that is none of these keeps
/// what is set. Without a bar the whole argument is the language.
void set_display(AppState& state, std::string_view argument);

/// Makes `settings` the display settings of the visit, applies the zoom to both views and writes
/// "wallet/display" when it can be written (an encoding failure is silent).
void store_display_settings(AppState& state, DisplaySettings settings);

/// Writes the idle minutes and egg hours; the shell takes them only once the change is recorded.
void save_session_settings(AppState& state, std::uint16_t idle_minutes, std::uint8_t egg_hours);

/// Marks the site of the https page shown as sensitive.
void add_sensitive_site(AppState& state);

/// Removes every entry equal to `site`. With the Wallet closed only this visit's list changes.
void remove_sensitive_site(AppState& state, std::string_view site);

/// What became of a new list of sensitive sites.
enum class SensitiveSave : std::uint8_t {
    Recorded,     // in use and written to the Wallet
    NotEncoded,   // refused by the record (the reason is in the error list); nothing changed
    NotRecorded,  // in use for this visit; the write routine recorded nothing
};

/// Encodes the list, hands it to the page view's navigation handler and writes "wallet/sensitive".
/// `refusal` receives the encoder's reason when the list is refused.
SensitiveSave save_sensitive_sites(AppState& state, core::SensitiveSites sites, std::string* refusal = nullptr);

/// Shows or hides the notes panel's notes: the notes held so far are forgotten either way, and
/// turning it on asks the phone for "wallet/notes" while the link is live.
void show_notes(AppState& state, bool on);

void command_look(AppState& state, const std::string& argument, LoopControl& control);
void command_display(AppState& state, const std::string& argument, LoopControl& control);
void command_idle_minutes(AppState& state, const std::string& argument, LoopControl& control);
void command_egg_hours(AppState& state, const std::string& argument, LoopControl& control);
void command_notes_show(AppState& state, const std::string& argument, LoopControl& control);
void command_sensitive_add(AppState& state, const std::string& argument, LoopControl& control);
void command_sensitive_remove(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
