// The commands that start and end a visit with the phone and manage the remembered pairing.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

void command_connect(AppState& state, const std::string& argument, LoopControl& control);
void command_find_phone(AppState& state, const std::string& argument, LoopControl& control);
void command_code(AppState& state, const std::string& argument, LoopControl& control);
void command_relay_url(AppState& state, const std::string& argument, LoopControl& control);
void command_reconnect(AppState& state, const std::string& argument, LoopControl& control);
void command_cancel(AppState& state, const std::string& argument, LoopControl& control);
void command_remember(AppState& state, const std::string& argument, LoopControl& control);
void command_strict(AppState& state, const std::string& argument, LoopControl& control);
void command_long_code(AppState& state, const std::string& argument, LoopControl& control);
void command_forget_phone(AppState& state, const std::string& argument, LoopControl& control);

/// Asks the phone, once, to close the live session when the owner is leaving and nothing is
/// still being gathered for it (no read of the page's cookies is pending).
void request_session_close(AppState& state);

/// Forgets the pinned phone and this computer's link key pair; the next connection needs a new
/// comparison.
void forget_phone(AppState& state);

}  // namespace orva::desktop
