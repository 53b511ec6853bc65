// The sharing panel's commands ("share-start", "share-receive-open", "share-receive",
// "share-confirm", "share-pkg-start", "share-pkg-data", "share-pkg-end", "share-open",
// "share-close"), the tick that watches the activity, and the push of the panel's
// state to the UI page.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

void command_share_start(AppState& state, const std::string& argument, LoopControl& control);
void command_share_receive_open(AppState& state, const std::string& argument, LoopControl& control);
void command_share_receive(AppState& state, const std::string& argument, LoopControl& control);
void command_share_confirm(AppState& state, const std::string& argument, LoopControl& control);
void command_share_pkg_start(AppState& state, const std::string& argument, LoopControl& control);
void command_share_pkg_data(AppState& state, const std::string& argument, LoopControl& control);
void command_share_pkg_end(AppState& state, const std::string& argument, LoopControl& control);
void command_share_open(AppState& state, const std::string& argument, LoopControl& control);
void command_share_close(AppState& state, const std::string& argument, LoopControl& control);

/// Runs "orva.share(<SharingState>)" in the ui view: always when forced, else only when the state
/// changed since the last push.
void push_share_state(AppState& state, bool force);

/// Polls the activity every 400 milliseconds while there is one; a file that arrived goes into
/// the Briefcase. Gives the instant of the next poll, none without an activity.
std::optional<Instant> tick_sharing(AppState& state);

}  // namespace orva::desktop
