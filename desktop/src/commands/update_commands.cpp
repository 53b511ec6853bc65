/*
 * Checks for updates on a separate thread, reports the outcome, and prepares the switch to another
 * installed version. The thread gets its own copies of what it needs and answers with an event, so
 * `AppState` is changed only by the functions here and not by the thread. An installed update or a
 * rollback fills `update_ready`; the restart command copies that to `restart_version` and asks the
 * window to close, and `restart_into_update` hands over at quit. The install layout is asked for
 * again at each step, and without one there is nothing to check, roll back or start.
 */
#include "commands/update_commands.hpp"

#include <cstdlib>

#include "app/loop.hpp"
#include "app/state_push.hpp"
#include "base/threads.hpp"
#include "platform/linux/folders.hpp"
#include "privacy/filters.hpp"
#include "update/update_check.hpp"
#include "ui_text/failure_texts.hpp"
#include "ui_text/shell_notes.hpp"

namespace orva::desktop {
namespace {

// The comparison is "greater than" on whole seconds, so the first count that passes is 43,200,
// which is 12 hours.
constexpr auto kCheckInterval = std::chrono::seconds(43'199);

}  // namespace

std::optional<core::InstallLayout> app_install_layout() {
    const char* appdir = std::getenv("APPDIR");
    // `APPDIR` is tested for null before a string is made from it, as a string can't be built from
    // a null pointer. For `APPIMAGE` only its presence counts, not its value.
    core::LayoutInputs inputs{core::running_executable(), appdir ? std::optional<std::string>(appdir) : std::nullopt,
                              std::getenv("APPIMAGE") != nullptr, app_data_folder()};
    return core::find_install_layout(inputs);
}

void start_update_check(AppState& state) {
    auto layout = state.install_layout();
    if (!layout) {
        state.update_note = ShownText(UiText::update_off);
        return;
    }
    if (!core::read_feed_settings(layout->program_folder)) {
        state.update_note = ShownText(UiText::update_no_feed);
        return;
    }
    // The time is set only once a layout and feed settings were found, so a call that stops
    // earlier leaves the interval of `tick_update_check` as it was.
    state.update_check_started = state.now();
    state.update_note = ShownText(UiText::update_checking);
    // The lambda owns the layout, the filters folder and the sender, because the detached thread
    // goes on after this function has returned.
    auto started = core::start_detached([sender = state.loop_sender, layout = std::move(*layout),
                                         filters = core::filters_dir()] {
        sender.post(event::UpdateResult{core::run_update_check(layout, filters)});
    });
    // Without a thread no result event will come, so the "checking" note has to be replaced here.
    if (!started)
        state.update_note = ShownText(UiText::update_failed,
                                      {ShownText(UiText::update_checked_now), failure_value(started.error())});
}

void tick_update_check(AppState& state) {
    // Whole seconds: 43,199.9 seconds are not yet past the interval.
    if (state.update_check_started &&
        std::chrono::duration_cast<std::chrono::seconds>(state.now() - *state.update_check_started) > kCheckInterval)
        start_update_check(state);
}

void on_update_result(AppState& state, event::UpdateResult& e) {
    const auto& outcome = e.outcome;
    ShownValue checked = ShownText(UiText::update_checked_now);
    switch (outcome.kind) {
        case core::UpdateOutcome::Kind::UpToDate:
            // The outcome's text is shown as a tracker status when it is recognised as one, and as
            // it stands otherwise.
            if (auto status = tracker_status_text(outcome.text))
                state.update_note = ShownText(UiText::update_up_to_date, {checked, *status});
            else
                state.update_note = ShownText(UiText::update_up_to_date, {checked, outcome.text});
            break;
        case core::UpdateOutcome::Kind::Installed:
            state.update_note = outcome.note ? ShownText(UiText::update_installed_unpruned,
                                                         {outcome.text, checked, refusal_value(*outcome.note)})
                                             : ShownText(UiText::update_installed, {outcome.text, checked});
            // The new version is only marked as ready; the running program goes on until a restart
            // is asked for.
            state.update_ready = outcome.text;
            ui_toast(state, ShownText(UiText::update_ready, {outcome.text}));
            break;
        case core::UpdateOutcome::Kind::Failed:
            state.update_note = ShownText(UiText::update_failed, {checked, refusal_value(outcome.text)});
            break;
        case core::UpdateOutcome::Kind::Off: state.update_note = ShownText(UiText::update_stopped); break;
    }
    push_state(state);
}

void command_update_check(AppState& state, const std::string&, LoopControl&) { start_update_check(state); }

void command_update_back(AppState& state, const std::string&, LoopControl&) {
    auto layout = state.install_layout();
    if (!layout) return;
    auto back = core::roll_back_update(*layout);
    // A failed rollback changes the note alone, so a version that was ready before stays ready.
    if (!back) {
        state.update_note = ShownText(UiText::update_back_failed, {refusal_value(back.error().text)});
        return;
    }
    // The older version becomes the ready one, so the same restart command that finishes an update
    // also finishes a rollback.
    state.update_ready = back->version;
    state.update_note = back->note ? ShownText(UiText::update_back_noted, {back->version, refusal_value(*back->note)})
                                   : ShownText(UiText::update_back, {back->version});
}

void command_update_restart(AppState& state, const std::string&, LoopControl& control) {
    if (!state.update_ready) return;
    // The version is set before the close request, so it is already there for
    // `restart_into_update` if the request leads straight to the quit. The close takes the same
    // path as one from the window.
    state.restart_version = state.update_ready;
    on_window_event(state, WindowEvent::CloseRequested, control);
}

void add_update_fields(nlohmann::ordered_json& update, const AppState& state) {
    auto layout = state.install_layout();
    auto previous = layout ? core::previous_version_available(*layout) : std::nullopt;
    update["version"] = core::running_version(layout);
    update["installed"] = layout.has_value();
    // A missing version is written as JSON null, so the "ready" and "previous" members exist in
    // every state the page gets.
    update["ready"] = state.update_ready ? nlohmann::ordered_json(*state.update_ready)
                                         : nlohmann::ordered_json(nullptr);
    update["previous"] = previous ? nlohmann::ordered_json(*previous) : nlohmann::ordered_json(nullptr);
}

void restart_into_update(AppState& state) {
    if (!state.restart_version) return;
    if (auto layout = state.install_layout()) (void)core::hand_over_to_version(layout->root, *state.restart_version);
}

}  // namespace orva::desktop
