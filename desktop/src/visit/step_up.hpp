// Sensitive sites on the shell's side: asking the phone to confirm a site the page view was
// stopped from opening, and opening it once the phone's answer comes back.
#pragma once

#include <optional>
#include <string>

#include "computer/browser_session.hpp"
#include "app/events.hpp"
#include "app/state.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop {

/// A navigation to a sensitive site was stopped: asks the phone over the live session, or tells
/// the owner to reconnect first. A site already waiting for the phone is not asked again.
void on_sensitive_site(AppState& state, const event::SensitiveSite& e);

/// The phone's answer to a step-up: a confirmed site is open for 10 minutes and its stopped
/// address is loaded; an answer to no request of this session changes nothing.
void on_step_up_answered(AppState& state, const core::session_event::StepUpAnswered& e);

/// "Confirm on your phone to open {}." while a step-up waits for the phone.
std::optional<ShownText> step_up_attention(const AppState& state);

/// Whether the page shown is on, or under, a sensitive site.
bool current_site_is_sensitive(const AppState& state);

}  // namespace orva::desktop
