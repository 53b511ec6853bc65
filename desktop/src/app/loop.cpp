/*
 * Turns passes of the engine's loop into changes of the shared AppState and places the two web
 * views. Window events and posted events are handled first; then after_pass runs on_tick, which
 * moves visits, reconnects, idle limits and closes forward by comparing stored times with the
 * current one. Quitting goes through LoopControl: once its exit flag is set, later events and
 * ticks are skipped and the queue is closed. A quit asked for during a visit is only marked in
 * exit_after_close, and a later tick carries it out. Layout works in logical pixels except for the
 * letterbox, which is computed in physical ones.
 */
#include "app/loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/relay_address.hpp"
#include "commands/page_commands.hpp"
#include "app/lifecycle.hpp"
#include "app/event_handler.hpp"
#include "visit/page_cookies.hpp"
#include "visit/page_passkeys.hpp"
#include "phone/phone_connect.hpp"
#include "visit/session_events.hpp"
#include "visit/wallet_writes.hpp"
#include "app/state_push.hpp"
#include "commands/wallet_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/share_commands.hpp"

namespace orva::desktop {

namespace {

// Saturates before the cast, because casting a double outside the target's range is undefined. The
// negated comparison also catches NaN, which ends up at the minimum; 1e12 becomes 2147483647.
std::int32_t clamp_position(double v) {
    v = std::round(v);
    if (!(v >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Works like clamp_position with 0 as the floor: -3.2 and NaN both give 0, and 99.5 rounds to 100.
std::uint32_t clamp_size(double v) {
    v = std::round(v);
    if (!(v >= 0)) return 0;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The queue is shared and may outlive this object, so the wake function is replaced with an empty
// one after closing.
ShellLoop::~ShellLoop() {
    queue_->close();
    queue_->set_wake({});
}

void ShellLoop::attached(std::function<void()> wake) { queue_->set_wake(std::move(wake)); }

void ShellLoop::window_event(WindowEvent event) { on_window_event(state_, event, control_); }

void ShellLoop::posted() {
    for (auto& event : queue_->take_all()) {
        // An earlier event of the same batch may have asked to exit; the rest of the batch is then
        // discarded unhandled.
        if (control_.exit) break;
        on_user_event(state_, std::move(event), control_);
    }
}

// The exit flag is tested twice because on_tick can set it itself. The returned wait is the
// distance to the wake time that tick chose, cut to whole milliseconds.
NextPass ShellLoop::after_pass() {
    if (!control_.exit) on_tick(state_, control_);
    if (control_.exit) {
        queue_->close();
        return {true, control_.exit_code, {}};
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(control_.wait_until - state_.now());
    return {false, 0, wait};
}

void on_window_event(AppState& state, WindowEvent event, LoopControl& control) {
    switch (event) {
        case WindowEvent::Resized: layout_views(state); break;
        case WindowEvent::CloseRequested:
            // With a live session, or changes waiting while the link is lost, the pocket panel asks.
            if (state.visit.link_state == LinkState::Live ||
                (link_down_in_visit(state) && pending_change_count(state) != 0)) {
                // Nothing closes yet: on_tick quits once the link is anonymous and no session,
                // close or portable make remains.
                state.exit_after_close = true;
                ui_open(state, "pocket");
                push_state(state);
            } else if (state.portable_making) {
                // A make cut short would leave half a drive behind.
                state.exit_after_close = true;
                ui_toast(state, UiText::portable_close_waits);
                push_state(state);
            } else {
                quit_app(state, control);
            }
            break;
    }
}

void on_tick(AppState& state, LoopControl& control) {
    if (control.exit) return;
    // Session events are drained first, so the checks below see the link state they leave behind.
    if (drain_session_events(state)) push_state(state);
    auto now = state.now();
    tick_cookie_read(state);
    tick_passkey_poll(state);

    // While the link is lost after a remembered approval, try the phone again every 10 seconds.
    if (state.visit.reconnect_until) {
        // Retrying stops for good when the link is no longer down, for instance because it is Live
        // again, or when the deadline is reached.
        if (!link_down_in_visit(state) || now >= *state.visit.reconnect_until) {
            state.visit.reconnect_until.reset();
        } else if (state.visit.link_state != LinkState::Lost) {
            // An attempt is under way; the next one follows its failure.
        } else if (!state.phone.last_reconnect_try ||
                   now - *state.phone.last_reconnect_try >= std::chrono::seconds(10)) {
            // Noted before the attempt, and even when there is no address to try, so the next look
            // is 10 seconds away in either case.
            state.phone.last_reconnect_try = now;
            // A remembered phone is also looked for on a cable or hotspot and at its relay home.
            std::optional<PhoneAddress> last;
            if (state.phone.last_phone_address) last = parse_phone_address(*state.phone.last_phone_address);
            if (last || core::is_relay_address(state.phone.relay_url)) connect_to_phone(state, last);
        }
    }

    tick_update_check(state);

    // A drive plugged in or taken out shows without waiting for another event.
    if (auto before = state.drives.cached(); state.drives.drives(now) != before) push_state(state);

    // Eggs whose lifetime is over, once a minute.
    if (now - state.eggs.last_egg_sweep >= std::chrono::seconds(60)) expire_eggs(state);

    // Idle limit: only while a Wallet visit is on; otherwise the warning goes.
    bool visit = state.visit.link_state == LinkState::Live || link_down_in_visit(state);
    // A close already under way also stops the idle count, so the visit is not closed a second
    // time.
    if (!visit || state.visit.close_started_at) {
        state.visit.idle_warning_shown = false;
    } else {
        // Widened to 64 bits before multiplying, so a large minute count cannot overflow. With 15
        // minutes the limit is 900 seconds: the warning starts at 840 and the visit is left at
        // 900.
        std::uint64_t limit = std::uint64_t{state.visit.idle_minutes} * 60;
        std::uint64_t idle = state.idle_seconds();
        if (idle >= limit) {
            state.visit.idle_warning_shown = false;
            state.notice_parts = {ShownText(UiText::visit_idle_closed, {std::to_string(state.visit.idle_minutes)})};
            state.notice = state.notice_parts.front().english();
            leave_session(state, control);
            // Leaving the session may have set the exit flag; nothing further is done for an app
            // that is quitting.
            if (control.exit) return;
        } else if (idle + 60 >= limit) {
            // The flag limits the push to the tick that crosses into the last minute; without it
            // the state would be pushed on every tick of that minute.
            if (!state.visit.idle_warning_shown) {
                state.visit.idle_warning_shown = true;
                push_state(state);
            }
        } else if (state.visit.idle_warning_shown) {
            state.visit.idle_warning_shown = false;
            push_state(state);
        }
    }

    // Close deadline: the phone did not confirm in time.
    if (state.visit.close_started_at && now - *state.visit.close_started_at > std::chrono::seconds(35)) {
        // No answer is awaited any longer: after more than 35 seconds the error is noted and the
        // session is reset from this side alone.
        note_error(state, ShownText(UiText::problem_close_unconfirmed));
        reset_after_session(state);
    }

    // History: written when a save is due and no close is pending.
    if (state.visit.items.history_save_due && !state.visit.close_started_at) save_history_item(state);

    // Exit once the visit is over.
    if (state.visit.link_state == LinkState::Anonymous && !state.visit.close_started_at && state.exit_after_close &&
        !state.has_session() && !state.portable_making) {
        // Carries out the quit that on_window_event put off. All its conditions must hold in the
        // same tick, so a running portable make delays it even after the visit has ended.
        quit_app(state, control);
        return;
    }

    // A pending close counts as busy even without a session, because its deadline above is only
    // noticed when a tick runs.
    bool busy = state.has_session() || state.visit.close_started_at.has_value();
    control.wait_until = now + (busy ? state.wake.busy : state.wake.idle);
    // A sharing poll can only bring the wake forward: with a wake 1000 ms ahead and a poll due in
    // 200 ms, the loop waits 200 ms.
    if (auto next_poll = tick_sharing(state)) control.wait_until = std::min(control.wait_until, *next_poll);
}

// Divides the physical client size by the window scale: 1500 by 900 at 1.5 gives 1000 by 600.
// Without an engine the size is zero, and a scale that is zero, negative or NaN counts as 1.
std::pair<double, double> window_inner_size(const AppState& state) {
    if (!state.engine) return {0, 0};
    auto [w, h] = state.engine->client_size();
    double scale = state.engine->scale_factor();
    if (!(scale > 0)) scale = 1;
    return {w / scale, h / scale};
}

double bar_height(const AppState& state) {
    // The text size is a percentage, so 125 gives a bar of 70.
    if (state.visit.display_settings) return 56.0 * state.visit.display_settings->text_size / 100.0;
    return 56.0;
}

// Rounds the page area down to whole steps of 200 by 100 page pixels, so the page sees coarse
// sizes instead of the exact window. With both scales 1, a client area of 1300 by 900 and a bar of
// 56, the width becomes 1200, the 844 left below the bar becomes 800, and the rectangle is (50,
// 56, 1200, 800).
PhysicalRect letterbox_rect(double client_width, double client_height, double page_scale, double bar_logical,
                            double window_scale) {
    // A page scale of 0 means it is not known; the window's scale stands in.
    double s = page_scale > 0 ? page_scale : window_scale;
    double bar = std::round(bar_logical * window_scale);
    double step_w = 200 * s, step_h = 100 * s;
    // Less than one step is kept as it is, since rounding down would give 0: 150 stays 150 at
    // scale 1.
    double width = client_width < step_w ? client_width : std::floor(client_width / step_w) * step_w;
    double available = client_height - bar;
    double height = available < step_h ? available : std::floor(available / step_h) * step_h;
    double left = std::floor((client_width - width) / 2);
    PhysicalRect rect;
    rect.x = clamp_position(left);
    rect.y = clamp_position(bar);
    // The space below the bar is negative when the bar is taller than the window; the size then
    // becomes 0.
    rect.width = clamp_size(std::max(0.0, std::floor(width)));
    rect.height = clamp_size(std::max(0.0, std::floor(height)));
    return rect;
}

double page_top(const AppState& state) {
    // The messages' height is held between 0 and 400, which bounds how far they can push the page
    // down.
    return bar_height(state) + std::clamp(state.views.messages_height, 0.0, 400.0);
}

double phone_side_width(const AppState& state) {
    if (!state.sim.phone) return 0;
    auto [width, height] = window_inner_size(state);
    // The page must keep at least as much width as the phone's screen: a window 719 wide gives 0,
    // one 720 wide gives 360.
    return width >= 2 * kPhoneSideWidth ? kPhoneSideWidth : 0;
}

void layout_views(AppState& state) {
    auto [width, height] = window_inner_size(state);
    double top = page_top(state);
    double side = phone_side_width(state);
    if (state.views.ui_view) {
        // The phone's screen needs the full-height ui view just as an overlay does; otherwise the
        // view ends at the page's top edge, or at the window's bottom if that comes first.
        bool whole = state.views.overlay || side > 0;
        state.views.ui_view->set_bounds({0, 0, width, std::max(0.0, whole ? height : std::min(top, height))});
    }
    if (state.views.page_view) {
        if (state.privacy.letterbox_on && state.engine) {
            auto [w, h] = state.engine->client_size();
            double window_scale = state.engine->scale_factor() > 0 ? state.engine->scale_factor() : 1.0;
            // An unknown scale is passed as 0, which makes letterbox_rect use the window's scale.
            double page_scale = state.views.page_view->rasterization_scale().value_or(0);
            // The phone's strip is taken off before the letterbox is computed, so the page is
            // centred in what remains.
            double client_width = std::max(0.0, w - std::round(side * window_scale));
            auto r = letterbox_rect(client_width, h, page_scale, top, window_scale);
            // The letterbox result is physical, while set_bounds is given logical pixels in both
            // branches, hence the division.
            state.views.page_view->set_bounds({r.x / window_scale, r.y / window_scale, r.width / window_scale,
                                               r.height / window_scale});
        } else {
            state.views.page_view->set_bounds({0, top, std::max(0.0, width - side), std::max(0.0, height - top)});
        }
        // The page view lies above the ui view, so it must be hidden for an overlay to be seen.
        state.views.page_view->set_visible(!state.views.overlay);
    }
}

}  // namespace orva::desktop
