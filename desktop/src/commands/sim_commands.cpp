/*
 * Runs the simulated phone from the shell: commands act on the service inside `state.sim.phone`,
 * and events from that phone change what its panel shows. The panel's contents live in
 * `state.sim.screen`, so a handler changes that first and then pushes the whole panel to the UI
 * page. Most commands need a running phone; only the start and join commands create one. An answer
 * travels from the page as text, is parsed here, and reaches the service only when each part of it
 * parses.
 */
#include "commands/sim_commands.hpp"

#include <algorithm>
#include <array>

#include "visit/login_fill.hpp"
#include "phone/phone_connect.hpp"
#include "phone/phone_events.hpp"
#include "phone/sim_phone.hpp"
#include "link/codes.hpp"
#include "phone/service_relay.hpp"
#include "app/loop.hpp"
#include "app/script_json.hpp"
#include "app/state_push.hpp"
#include "ui_text/failure_texts.hpp"
#include "ui_text/shell_notes.hpp"

namespace orva::desktop {

namespace {

void push_sim_panel(AppState& state) { ui_eval(state, "orva.sim(" + script_json(sim_panel_json(state)) + ")"); }

}  // namespace

// A failed start returns with `state.sim.phone` still empty, so the next call tries again. When a
// phone already runs, the call only redraws the panel and connects again.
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

core::Status sim_join_with_code(core::CarryOnServiceState& service, std::string_view code_text) {
    // The text is parsed here to learn its server, and a code that doesn't parse is refused before
    // the service is touched.
    auto code = core::parse_connection_code(code_text);
    if (!code) return core::fail(code.error());
    // The code's own server stands in for the phone's, so the servers always agree.
    return core::accept_connection_code(service, code_text, code->server);
}

void command_sim_home(AppState& state, const std::string& argument, LoopControl&) {
    if (!state.sim.phone) return;
    // An empty argument becomes no address at all instead of an empty one. The view points into
    // `argument`, so it is good only during this call.
    std::optional<std::string_view> address;
    if (!argument.empty()) address = argument;
    core::restart_relay_home(*state.sim.phone->service, address);
}

void command_sim_join(AppState& state, const std::string&, LoopControl&) {
    // Joining starts the phone if needed but doesn't connect to it at its address, unlike
    // `start_simulated_phone`.
    if (!state.sim.phone) {
        auto phone = start_sim_phone(state.loop_sender);
        if (!phone) {
            note_core_error(state, phone.error());
            return;
        }
        state.sim.phone = std::make_shared<SimPhone>(std::move(*phone));
    }
    // With no connection code on offer an empty text is tried, and any refusal is toasted like
    // that of a real code.
    auto code = state.phone.connection_code ? state.phone.connection_code->text : std::string();
    if (auto joined = sim_join_with_code(*state.sim.phone->service, code); !joined)
        ui_toast(state, {UiText::sim_code_refused, {failure_value(joined.error())}});
}

void command_sim_leave_network(AppState& state, const std::string&, LoopControl&) {
    if (!state.sim.phone) return;
    if (auto left = core::relisten(*state.sim.phone->service, std::nullopt); !left)
        note_core_error(state, left.error());
}

void command_sim_approve(AppState& state, const std::string& argument, LoopControl&) {
    // The answer quotes the number of the question it answers, so a late click never answers
    // the next question.
    if (state.sim.phone)
        if (auto reply = core::parse_approval_choice(argument))
            core::answer_approval(*state.sim.phone->service, *reply);
    state.sim.screen.ask.reset();
    push_sim_panel(state);
}

void withdraw_sim_question(AppState& state) {
    // Not answered: the phone withdraws the question itself once the computer it asks about
    // has gone, without counting it as a refusal.
    if (!state.sim.screen.ask) return;
    state.sim.screen.ask.reset();
    push_sim_panel(state);
}

void on_sim_event(AppState& state, event::SimWithdrawn& e) {
    // The ids are compared because a withdrawal can arrive after the screen has moved on: a
    // withdrawal of question 7 leaves question 8 standing.
    if (state.sim.screen.ask && state.sim.screen.ask->id == e.id) withdraw_sim_question(state);
}

void command_sim_stepup(AppState& state, const std::string& argument, LoopControl&) {
    // The argument is an id and a flag. Only the exact flag "1" is passed on as true; any other
    // text, such as "0" or "true", counts as false. An id that is not a number sends nothing to
    // the phone.
    if (state.sim.phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                core::answer_stepup_request(*state.sim.phone->service, *id, parts->second == "1");
    state.sim.screen.stepup.reset();
    push_sim_panel(state);
}

void command_sim_passkey(AppState& state, const std::string& argument, LoopControl&) {
    // The request id and the account must both parse as numbers before the phone gets an answer.
    // The account is read as a signed 32-bit value.
    if (state.sim.phone)
        if (auto parts = split_at_bar(argument))
            if (auto id = parse_u32(parts->first))
                if (auto account = parse_i32_field(*parts))
                    core::answer_passkey_request(*state.sim.phone->service, *id, account->second);
    state.sim.screen.passkey.reset();
    push_sim_panel(state);
}

void command_sim_revoke(AppState& state, const std::string& argument, LoopControl&) {
    // The fingerprint leaves the panel's list only after the service has revoked it, so a refused
    // revocation keeps the computer listed.
    if (!state.sim.phone || !core::revoke_trusted_computer(*state.sim.phone->service, argument)) return;
    std::erase(state.sim.screen.trusted, argument);
    push_sim_panel(state);
}

void command_sim_end(AppState& state, const std::string&, LoopControl&) {
    // A phone that isn't running and a service that reports failure get the same message; the
    // order of the test keeps the null phone from being used.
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
    // A notice 4.9 seconds old is toasted again, one exactly 5 seconds old is not. Either way it
    // is dropped afterwards, so a second reload doesn't repeat it.
    if (notice && state.now() - notice->second < std::chrono::seconds(5)) ui_toast(state, notice->first);
    notice.reset();
}

void on_sim_event(AppState& state, event::SimNotice& e) {
    // The toast comes first because the next line moves the text out of the event.
    ui_toast(state, e.text);
    state.sim.screen.notice = std::pair{std::move(e.text), state.now()};
}

void on_sim_event(AppState& state, event::SimAsk& e) {
    state.sim.screen.ask = std::move(e);
    // The panel gets the question before it is opened. A question still on the screen is replaced,
    // as there is room for one.
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimStepUp& e) {
    state.sim.screen.stepup = std::move(e);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimTrusted& e) {
    // The event carries the full list, which replaces the old one instead of being added to it.
    state.sim.screen.trusted = std::move(e.fingerprints);
    push_sim_panel(state);
}

void on_sim_event(AppState& state, event::SimPasskey& e) {
    state.sim.screen.passkey = std::move(e.text);
    push_sim_panel(state);
    ui_open(state, "phone");
}

void on_sim_event(AppState& state, event::SimProblem& e) {
    static constexpr std::array kProblems{UiText::problem_sim_record, UiText::problem_sim_rollback,
                                          UiText::problem_sim_serve, UiText::problem_sim_count};
    ShownValue problem = e.text;
    // A recognised problem is taken apart into its text and values, and its last value, the
    // failure, is turned into a shown failure of its own. `back()` needs at least one value, so a
    // text added to `kProblems` must carry one. An unrecognised problem is noted with its raw
    // text.
    if (auto shown = match_shown_text(e.text, kProblems)) {
        shown->values.back() = failure_value(shown->values.back().text);
        problem = std::move(*shown);
    }
    note_error(state, ShownText(UiText::problem_sim, {std::move(problem)}));
}

}  // namespace orva::desktop
