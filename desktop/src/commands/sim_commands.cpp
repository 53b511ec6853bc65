#include "commands/sim_commands.hpp"

#include <algorithm>

#include "visit/login_fill.hpp"
#include "phone/phone_connect.hpp"
#include "phone/phone_events.hpp"
#include "phone/sim_phone.hpp"
#include "app/loop.hpp"
#include "app/script_json.hpp"
#include "app/state_push.hpp"

namespace orva::desktop {

namespace {

void push_sim_panel(AppState& state) { ui_eval(state, "orva.sim(" + script_json(sim_panel_json(state)) + ")"); }

}  // namespace

void start_simulated_phone(AppState& state) {
    if (!state.sim.phone) {
        auto phone = start_sim_phone(state.loop_sender);
        if (!phone) {
            note_core_error(state, phone.error());
            ui_toast(state, UiText::sim_could_not_start);
            return;
        }
        state.sim.phone = std::make_shared<SimPhone>(std::move(*phone));
        layout_views(state);  // its screen takes its place beside the page
    }
    push_sim_panel(state);
    connect_to_phone(state, parse_phone_address(state.sim.phone->address));
}

void command_sim(AppState& state, const std::string&, LoopControl&) { start_simulated_phone(state); }

void command_sim_approve(AppState& state, const std::string& argument, LoopControl&) {
    // The answer quotes the number of the question it answers, so a late click never answers
    // the next question.
    if (state.sim.phone)
        if (auto reply = core::parse_approval_choice(argument))
            core::answer_approval(*state.sim.phone->service, *reply);
    state.sim.screen.ask.reset();
    push_sim_panel(state);
}

void refuse_sim_question(AppState& state) {
    if (!state.sim.screen.ask) return;
    if (state.sim.phone)
        core::answer_approval(*state.sim.phone->service,
                              core::ApprovalReply{state.sim.screen.ask->id, core::ApprovalAnswer::Deny});
    state.sim.screen.ask.reset();
    push_sim_panel(state);
}

void command_sim_stepup(AppState& state, const std::string& argument, LoopControl&) {
    if (state.sim.phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                core::answer_stepup_request(*state.sim.phone->service, *id, parts->second == "1");
    state.sim.screen.stepup.reset();
    push_sim_panel(state);
}

void command_sim_passkey(AppState& state, const std::string& argument, LoopControl&) {
    if (state.sim.phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                if (auto account = parse_i32_field(*parts))
                    core::answer_passkey_request(*state.sim.phone->service, *id, account->second);
    state.sim.screen.passkey.reset();
    push_sim_panel(state);
}

void command_sim_revoke(AppState& state, const std::string& argument, LoopControl&) {
    if (!state.sim.phone || !core::revoke_trusted_computer(*state.sim.phone->service, argument)) return;
    std::erase(state.sim.screen.trusted, argument);
    push_sim_panel(state);
}

void command_sim_end(AppState& state, const std::string&, LoopControl&) {
    if (!state.sim.phone || !core::end_computer_session(*state.sim.phone->service))
        ui_toast(state, UiText::sim_no_session);
}

void command_sim_drop(AppState& state, const std::string&, LoopControl&) {
    if (!state.sim.phone || !core::drop_computer_link(*state.sim.phone->service)) ui_toast(state, UiText::sim_no_link);
}

void replay_sim_screen(AppState& state) {
    if (!state.sim.phone) return;
    push_sim_panel(state);
    auto& notice = state.sim.screen.notice;
    if (notice && state.now() - notice->second < std::chrono::seconds(5)) ui_toast(state, notice->first);
    notice.reset();
}

void on_sim_event(AppState& state, event::SimNotice& e) {
    ui_toast(state, e.text);
    state.sim.screen.notice = std::pair{std::move(e.text), state.now()};
}

void on_sim_event(AppState& state, event::SimAsk& e) {
    state.sim.screen.ask = std::move(e);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimStepUp& e) {
    state.sim.screen.stepup = std::move(e);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimTrusted& e) {
    state.sim.screen.trusted = std::move(e.fingerprints);
    push_sim_panel(state);
}

void on_sim_event(AppState& state, event::SimPasskey& e) {
    state.sim.screen.passkey = std::move(e.text);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimProblem& e) { note_error(state, "simulated phone: " + e.text); }

}  // namespace orva::desktop
