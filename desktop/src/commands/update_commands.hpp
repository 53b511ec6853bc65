// The updater in the shell: where this copy is installed, the update check on its own thread
// and what its outcome shows, handing over to another installed version, and the update
// commands ("update-check", "update-back", "update-restart").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/state.hpp"
#include "update/install_folder.hpp"

namespace orva::desktop {

/// The install layout of the running program: its executable, `APPDIR` and `APPIMAGE`, and the
/// per-user data folder.
std::optional<core::InstallLayout> app_install_layout();

/// Sets the update note and, when updates are on, starts one update-check thread that posts an
/// `UpdateResult` event.
void start_update_check(AppState& state);

/// Every 12 hours after the last check that really started.
void tick_update_check(AppState& state);

/// The note (and the ready version and message) of a check's outcome.
void on_update_result(AppState& state, event::UpdateResult& e);

void command_update_check(AppState& state, const std::string& argument, LoopControl& control);
void command_update_back(AppState& state, const std::string& argument, LoopControl& control);
void command_update_restart(AppState& state, const std::string& argument, LoopControl& control);

/// The page state's "update" members beside the note: "version", "installed", "ready" and
/// "previous".
void add_update_fields(nlohmann::ordered_json& update, const AppState& state);

/// At quit: starts the restart version when one is set and the program is still installed.
void restart_into_update(AppState& state);

}  // namespace orva::desktop
