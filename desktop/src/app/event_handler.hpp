// Applies the events that callbacks and workers post to the state, on the UI thread.
#pragma once

#include "app/state.hpp"

namespace orva::desktop {

/// Handles one event and pushes the state (a UI message is pushed by the dispatcher).
void on_user_event(AppState& state, UserEvent event, LoopControl& control);

/// Loads an address in the page view when it is safe to show; otherwise counts and says so.
void navigate_page(AppState& state, const std::string& address);

}  // namespace orva::desktop
