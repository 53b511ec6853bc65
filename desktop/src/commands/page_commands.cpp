/*
 * Carries out the UI page's commands for moving between pages, laying out the window and ending
 * the visit. The commands work on the shared AppState: a layout change is stored there first and
 * layout_views then reads it, and the page view may be absent, so it is tested before it is used
 * directly. Ending a visit goes through leave_session, which either resets at once or starts a
 * close that finishes later.
 */
#include "commands/page_commands.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "app/page_protection.hpp"
#include "commands/wallet_commands.hpp"
#include "visit/wallet_items.hpp"

#include "commands/connect_commands.hpp"
#include "commands/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "app/page_protection.hpp"
#include "visit/page_cookies.hpp"
#include "privacy/local_guard.hpp"
#include "app/loop.hpp"
#include "platform/linux/capture.hpp"
#include "commands/settings_commands.hpp"
#include "commands/sim_commands.hpp"
#include "app/state_push.hpp"
#include "app/event_handler.hpp"
#include "app/addresses.hpp"

namespace orva::desktop {

namespace {
bool is_on(const std::string& argument) { return argument == "1"; }
}  // namespace

void set_capture_blocking(AppState& state, bool on) {
    // capture_blocked changes only after the platform call reports no error, so it tells what the
    // window really does. After a refusal it keeps its old value, and the same request is tried
    // again instead of stopping here.
    if (on == state.visit.capture_blocked) return;
    if (auto error = set_window_capture_exclusion(on)) {
        note_error(state, ShownText(UiText::problem_capture, {*error}));
        return;
    }
    state.visit.capture_blocked = on;
}

void leave_session(AppState& state, LoopControl& control) {
    // Without a live link there is no one to ask for a close, so the reset happens at once.
    // exit_after_close is read after reset_after_session, which therefore has to leave it alone
    // for the quit to follow.
    if (!state.visit.session || state.visit.link_state != LinkState::Live) {
        reset_after_session(state);
        if (state.exit_after_close) quit_app(state, control);
        return;
    }
    state.visit.close_started_at = state.now();
    state.visit.close_sent = false;
    // The tick writes no history once a close is pending, so a save still due goes now.
    save_history_item(state);
    // The page's last cookies go to the phone first; the close is asked when they are saved.
    request_page_cookies(state);
    request_session_close(state);
}

void command_ready(AppState& state, const std::string&, LoopControl&) {
    push_state(state);
    ui_open(state, "home");
    replay_sim_screen(state);
}

void command_go(AppState& state, const std::string&, LoopControl& control) { leave_session(state, control); }

void command_nav(AppState& state, const std::string& argument, LoopControl&) {
    auto address = address_to_url(argument);
    // The typed host is noted before the navigation starts, so the local rule already knows it
    // when the page begins to load. It is noted from the finished address and not from the raw
    // text.
    core::remember_typed_local_host(state.privacy.local_rule, address);
    navigate_page(state, address);
}

void command_blank(AppState& state, const std::string&, LoopControl&) { navigate_page(state, "about:blank"); }

void command_fwd(AppState& state, const std::string&, LoopControl&) {
    if (state.views.page_view) state.views.page_view->run_script("history.forward()");
}

void command_back(AppState& state, const std::string&, LoopControl&) {
    if (!state.views.page_view) return;
    auto sender = state.loop_sender;
    // The script answers later, through a callback that holds a copy of the loop sender and no
    // reference to the state. A result containing "home" becomes an event for the loop; any other
    // result changes nothing here.
    state.views.page_view->run_script(std::string(kBackScript), [sender](ScriptResult result) {
        if (result.text.find("home") != std::string::npos) sender.post(event::ShowHome{});
    });
}

void command_reload(AppState& state, const std::string&, LoopControl&) {
    state.visit.failed_url.reset();  // asked again; a new failure says so again
    if (state.views.page_view) state.views.page_view->reload();
}

void command_overlay(AppState& state, const std::string& argument, LoopControl&) {
    // Going home leaves the page: a typed local page loses its local-network rights.
    if (argument == "home") end_local_network_rights(state);
    if (is_on(argument) || argument == "home") {
        state.views.overlay = true;
        layout_views(state);
        return;
    }
    state.views.overlay = false;
    // Capture blocking ends with the overlay, whichever command turned it on. If the platform
    // refuses, the error is noted and the overlay still goes down.
    set_capture_blocking(state, false);
    layout_views(state);
    if (state.views.page_view) state.views.page_view->focus();
}

void command_capture(AppState& state, const std::string& argument, LoopControl&) {
    set_capture_blocking(state, is_on(argument));
}

// Withdraws just the quit that would follow; a close already begun by leave_session goes on.
void command_stay(AppState& state, const std::string&, LoopControl&) { state.exit_after_close = false; }

void command_letterbox(AppState& state, const std::string& argument, LoopControl&) {
    state.privacy.letterbox_on = is_on(argument);
    layout_views(state);
}

void command_phish_ok(AppState& state, const std::string&, LoopControl&) { state.privacy.phish_host.reset(); }

void command_notice_ok(AppState& state, const std::string&, LoopControl&) {
    state.notice.reset();
    state.notice_parts.clear();
}

void command_zoom(AppState& state, const std::string& argument, LoopControl&) {
    static constexpr std::array<std::uint16_t, 5> kSteps{100, 125, 150, 175, 200};
    auto settings = state.visit.display_settings.value_or(DisplaySettings{});
    auto at = std::ranges::find(kSteps, settings.text_size);
    // A size outside the list counts as the first step. From 150, "in" gives 175 and "out" gives
    // 125; at 200 "in" stays at 200, and at 100 "out" stays at 100.
    std::size_t step = at == kSteps.end() ? 0 : static_cast<std::size_t>(at - kSteps.begin());
    if (argument == "in")
        step = std::min(step + 1, kSteps.size() - 1);
    else if (argument == "out")
        step = step == 0 ? 0 : step - 1;
    else if (argument == "reset")
        step = 0;
    else
        return;
    settings.text_size = kSteps[step];
    store_display_settings(state, settings);  // kept in the Wallet, so the next visit opens at it
}

void command_messages(AppState& state, const std::string& argument, LoopControl&) {
    double height = 0;
    auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), height);
    // The whole text must be a number, so "12px" is refused. The negated comparison also refuses
    // "nan", which from_chars accepts and for which every ordering test is false; "inf" passes and
    // is capped at 400.
    if (error != std::errc() || end != argument.data() + argument.size() || !(height >= 0)) return;
    height = std::min(height, 400.0);
    // Compared after the cap: 500 followed by 600 is 400 both times, and the second does no new
    // layout.
    if (height == state.views.messages_height) return;
    state.views.messages_height = height;
    layout_views(state);
}

}  // namespace orva::desktop
