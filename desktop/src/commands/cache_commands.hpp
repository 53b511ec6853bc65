// The commands of the local copy of Wallet items on this computer: turning it on, handing over
// the passphrase it waits for, and wiping it.
#pragma once

#include <string>
#include <string_view>

#include "app/state.hpp"

namespace orva::desktop {

void command_cache_enable(AppState& state, const std::string& argument, LoopControl& control);
void command_cache_pass(AppState& state, const std::string& argument, LoopControl& control);
void command_cache_wipe(AppState& state, const std::string& argument, LoopControl& control);

/// "1" or "0" (keep sign-ins too), a line feed and the passphrase (may be empty): writes a new
/// cache key item to the Wallet and seals the visit's items into the copy.
void enable_local_copy(AppState& state, std::string_view argument);

/// Opens the copy with the passphrase, when the copy waits for one.
void set_local_copy_passphrase(AppState& state, std::string_view passphrase);

}  // namespace orva::desktop
