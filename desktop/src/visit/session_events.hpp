// What the shell does with each event a phone session reports: approval, acknowledgements,
// answered eggs and the two ways a session ends.
#pragma once

#include "computer/browser_session.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// Handles one event of the session, on the UI thread, in arrival order.
void on_session_event(AppState& state, core::SessionEvent event);

/// The events that carry Wallet items: whole items, listed items and removals are taken in; a
/// range answers the media request or goes on the Briefcase read that asked for it.
void on_arriving_item(AppState& state, core::SessionEvent& event);

/// Takes every event the session has ready and handles it; true when there was any.
bool drain_session_events(AppState& state);

/// Offers the clutch's eggs to the Wallet that just approved: only eggs sealed to this Wallet's
/// key by an earlier device identity, in the order they were made, never in a guest visit.
void deliver_eggs(AppState& state);

}  // namespace orva::desktop
