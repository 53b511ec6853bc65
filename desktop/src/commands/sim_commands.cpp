#include "commands/sim_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "login_fill.hpp"
#include "phone_connect.hpp"
#include "phone/phone_events.hpp"
#include "sim_phone.hpp"
#include "state_push.hpp"

namespace orva::desktop {

namespace {

void push_sim_panel(AppState& state) { ui_eval(state, "orva.sim(" + sim_panel_json(state) + ")"); }

}  // namespace

std::string sim_panel_json(const AppState& state) {
    const auto& screen = state.sim_screen;
    nlohmann::ordered_json out;
    out["running"] = state.sim_phone != nullptr;
    out["ask"] = nullptr;
    if (screen.ask)
        out["ask"] = {{"id", screen.ask->id}, {"code", screen.ask->code}, {"trusted", screen.ask->trusted},
                      {"fp", screen.ask->fingerprint}};
    out["stepup"] = nullptr;
    if (screen.stepup) out["stepup"] = {{"id", screen.stepup->id}, {"site", screen.stepup->site}};
    // The passkey question goes to the page as the phone's own JSON object.
    out["passkey"] = nullptr;
    if (screen.passkey) {
        auto passkey = nlohmann::ordered_json::parse(*screen.passkey, nullptr, false);
        if (!passkey.is_discarded()) out["passkey"] = std::move(passkey);
    }
    out["trusted"] = screen.trusted;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void start_simulated_phone(AppState& state) {
    if (!state.sim_phone) {
        auto phone = start_sim_phone(state.loop_proxy);
        if (!phone) {
            note_core_error(state, phone.error());
            ui_toast(state, "The simulated phone could not start.");
            return;
        }
        state.sim_phone = std::make_shared<SimPhone>(std::move(*phone));
    }
    push_sim_panel(state);
    connect_to_phone(state, parse_phone_address(state.sim_phone->address));
}

void command_sim(AppState& state, const std::string&, LoopControl&) { start_simulated_phone(state); }

void command_sim_approve(AppState& state, const std::string& argument, LoopControl&) {
    // The answer quotes the number of the question it answers, so a late click never answers
    // the next question.
    if (state.sim_phone)
        if (auto reply = core::parse_approval_choice(argument))
            core::answer_approval(*state.sim_phone->service, *reply);
    state.sim_screen.ask.reset();
    push_sim_panel(state);
}

void command_sim_stepup(AppState& state, const std::string& argument, LoopControl&) {
    if (state.sim_phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                core::answer_stepup_request(*state.sim_phone->service, *id, parts->second == "1");
    state.sim_screen.stepup.reset();
    push_sim_panel(state);
}

void command_sim_passkey(AppState& state, const std::string& argument, LoopControl&) {
    if (state.sim_phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                if (auto account = parse_i32_field(*parts))
                    core::answer_passkey_request(*state.sim_phone->service, *id, account->second);
    state.sim_screen.passkey.reset();
    push_sim_panel(state);
}

void command_sim_revoke(AppState& state, const std::string& argument, LoopControl&) {
    if (!state.sim_phone || !core::revoke_trusted_computer(*state.sim_phone->service, argument)) return;
    std::erase(state.sim_screen.trusted, argument);
    push_sim_panel(state);
}

void command_sim_end(AppState& state, const std::string&, LoopControl&) {
    if (!state.sim_phone || !core::end_computer_session(*state.sim_phone->service))
        ui_toast(state, "The simulated phone has no session to end.");
}

void command_sim_drop(AppState& state, const std::string&, LoopControl&) {
    if (!state.sim_phone || !core::drop_computer_link(*state.sim_phone->service))
        ui_toast(state, "The simulated phone has no live link to drop.");
}

void replay_sim_screen(AppState& state) {
    if (!state.sim_phone) return;
    push_sim_panel(state);
    auto& notice = state.sim_screen.notice;
    if (notice && state.now() - notice->second < std::chrono::seconds(5)) ui_toast(state, notice->first);
    notice.reset();
}

void on_sim_event(AppState& state, event::SimNotice& e) {
    ui_toast(state, e.text);
    state.sim_screen.notice = std::pair{std::move(e.text), state.now()};
}

void on_sim_event(AppState& state, event::SimAsk& e) {
    state.sim_screen.ask = std::move(e);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimStepUp& e) {
    state.sim_screen.stepup = std::move(e);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimTrusted& e) {
    state.sim_screen.trusted = std::move(e.fingerprints);
    push_sim_panel(state);
}

void on_sim_event(AppState& state, event::SimPasskey& e) {
    state.sim_screen.passkey = std::move(e.text);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimProblem& e) { note_error(state, "simulated phone: " + e.text); }

}  // namespace orva::desktop
