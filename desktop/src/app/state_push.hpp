// Keeping the UI page current: the whole state after every event, panels and short messages.
#pragma once

#include <string>
#include <string_view>

#include "app/state.hpp"

namespace orva::desktop {

/// The whole `UiState` JSON object, filled from the state by one fixed template.
std::string ui_state_json(const AppState& state);

/// Runs "orva.set(<UiState>)" in the ui view when it exists; failures are dropped.
void push_state(AppState& state);

/// Runs "orva.open(<name>)" in the ui view when it exists.
void ui_open(AppState& state, std::string_view panel);

/// Runs "orva.toast(<message>)" in the ui view when it exists.
void ui_toast(AppState& state, std::string_view message);

/// Runs a script in the ui view when it exists; failures are dropped.
void ui_eval(AppState& state, const std::string& script);

}  // namespace orva::desktop
