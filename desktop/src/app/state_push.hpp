// Keeping the UI page current: the whole state after every event, panels and short messages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop {

/// The whole `UiState` JSON object, built from the state in one place, keys in the page's order,
/// as script-safe text.
std::string ui_state_json(const AppState& state);

/// The simulated phone's screen as the page's phone panel draws it (sent with "orva.sim(...)").
nlohmann::ordered_json sim_panel_json(const AppState& state);

/// Runs "orva.set(<UiState>)" in the ui view when it exists; failures are dropped.
void push_state(AppState& state);

/// Runs "orva.open(<name>)" in the ui view when it exists.
void ui_open(AppState& state, std::string_view panel);

/// Runs "orva.toast(<English>,<message>)" in the ui view when it exists: the text as the shell
/// writes it, then its id and values for the page's Spanish.
void ui_toast(AppState& state, const ShownText& message);

/// Runs a script in the ui view when it exists; failures are dropped.
void ui_eval(AppState& state, const std::string& script);

}  // namespace orva::desktop
