// The simulated phone's commands: starting it and connecting, the owner's answers on its screen,
// ending its session and dropping its link; and the shell's handling of what its screen shows.
#pragma once

#include <string>

#include "app/events.hpp"
#include "app/state.hpp"

namespace orva::desktop {

void command_sim(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_approve(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_stepup(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_passkey(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_revoke(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_end(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_drop(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_home(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_join(AppState& state, const std::string& argument, LoopControl& control);
void command_sim_leave_network(AppState& state, const std::string& argument, LoopControl& control);

/// Lets the simulated phone accept the connection code text as if its owner had scanned it,
/// with the code's own server as the phone's relay; the code's refusal otherwise.
core::Status sim_join_with_code(core::CarryOnServiceState& service, std::string_view code_text);

/// Starts the simulated phone when none runs (a failure is noted and toasted), then connects to
/// it as to a phone at a typed address.
void start_simulated_phone(AppState& state);

/// The simulated phone's open approval question, when there is one, leaves its screen: the
/// attempt it asks about was abandoned, and answering it would answer a dead attempt.
void withdraw_sim_question(AppState& state);
/// The phone withdrew its question (its computer left before the owner answered).
void on_sim_event(AppState& state, event::SimWithdrawn& e);

/// Draws the phone panel again on a freshly loaded page, with a notice of the last 5 seconds.
void replay_sim_screen(AppState& state);

void on_sim_event(AppState& state, event::SimNotice& e);
void on_sim_event(AppState& state, event::SimAsk& e);
void on_sim_event(AppState& state, event::SimStepUp& e);
void on_sim_event(AppState& state, event::SimTrusted& e);
void on_sim_event(AppState& state, event::SimPasskey& e);
/// Notes "simulated phone: " and the problem's text in the error ring.
void on_sim_event(AppState& state, event::SimProblem& e);

}  // namespace orva::desktop
