// The page and window commands of the UI page.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

void command_ready(AppState& state, const std::string& argument, LoopControl& control);
void command_go(AppState& state, const std::string& argument, LoopControl& control);
void command_nav(AppState& state, const std::string& argument, LoopControl& control);
void command_blank(AppState& state, const std::string& argument, LoopControl& control);
void command_fwd(AppState& state, const std::string& argument, LoopControl& control);
void command_back(AppState& state, const std::string& argument, LoopControl& control);
void command_reload(AppState& state, const std::string& argument, LoopControl& control);
void command_overlay(AppState& state, const std::string& argument, LoopControl& control);
void command_capture(AppState& state, const std::string& argument, LoopControl& control);
void command_stay(AppState& state, const std::string& argument, LoopControl& control);
void command_letterbox(AppState& state, const std::string& argument, LoopControl& control);
void command_phish_ok(AppState& state, const std::string& argument, LoopControl& control);
void command_notice_ok(AppState& state, const std::string& argument, LoopControl& control);
/// The UI page's messages under the toolbar now take this many logical pixels ("0" when none
/// are shown): the page view moves down to keep them in sight.
void command_messages(AppState& state, const std::string& argument, LoopControl& control);
/// The browser's zoom keys: "in" and "out" step through 100, 125, 150, 175 and 200 %, "reset"
/// goes back to 100 %. The zoom holds for this visit; the Wallet's display item is not written.
void command_zoom(AppState& state, const std::string& argument, LoopControl& control);

/// Excludes the window from screen capture or includes it again; a refusal is noted and the
/// state stays.
void set_capture_blocking(AppState& state, bool on);

/// Ends the visit: with no live session the shell resets (and quits when the owner chose to
/// leave Orva).
void leave_session(AppState& state, LoopControl& control);

}  // namespace orva::desktop
