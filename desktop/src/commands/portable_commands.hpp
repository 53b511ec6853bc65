// The Portable commands of the UI page: making a drive ("portable-make"), opening one with its
// passphrase ("portable-open") or with the key the phone keeps for it ("portable-open-phone").
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

/// Four lines: the drive, the passphrase, "1" to let the phone open the drive, "1" to copy the
/// Wallet onto it. Anything the phone gives (its key, the Wallet's items) needs the Wallet open
/// from the phone and ready.
void make_portable(AppState& state, const std::string& argument);

/// The drive, a newline and the passphrase; only while no visit holds a session.
void open_portable(AppState& state, const std::string& argument);

/// Asks the phone for the key it keeps for the drive; the drive opens when it arrives.
void open_portable_with_phone(AppState& state, const std::string& drive);

void command_portable_make(AppState& state, const std::string& argument, LoopControl& control);
void command_portable_open(AppState& state, const std::string& argument, LoopControl& control);
void command_portable_open_phone(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
