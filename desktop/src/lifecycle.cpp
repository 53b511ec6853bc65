/*
 * Builds the application state at start, takes it down at exit and brings it back to a fresh
 * condition between sessions. The start fills an AppState and then builds the web views from it,
 * so whatever they read there has to be set by then. Exit and reset both drop the session before
 * they touch the views. A reset keeps the views and the process but replaces the Outbox, the
 * device identity and the media token; the link identity, the pinned phone and the relay address
 * stay when the pairing is remembered.
 */
#include "lifecycle.hpp"

#include <cstdlib>

#include "privacy/doh.hpp"
#include "crypto/keys.hpp"
#include "loop.hpp"
#include "page_cookies.hpp"
#include "page_protection.hpp"
#include "privacy.hpp"
#include "state_push.hpp"
#include "base/text.hpp"
#include "wallet_writes.hpp"
#include "web_views.hpp"

namespace orva::desktop {

void clear_engine_environment() {
    // The names are views, so each is copied into a string to get the closing zero byte that
    // unsetenv needs.
    for (auto name : kEngineVariables) unsetenv(std::string(name).c_str());
}

std::string new_media_token() {
    // Draws 32 random bytes and writes the first 16 as hex, which makes a token of 32 characters.
    core::SecretArray<32> buffer;
    core::random_bytes(buffer.span());
    return core::hex_lower(buffer.view().first(16));
}

EngineResult<std::unique_ptr<AppState>> start_shell(Engine& engine, UserEventSender sender,
                                                    std::filesystem::path profiles, std::size_t stale_removed,
                                                    PrivacyLists lists, const ProxyStarter& start_proxy) {
    auto state = std::make_unique<AppState>();
    state->engine = &engine;
    state->loop_proxy = std::move(sender);
    state->profiles = std::move(profiles);
    state->last_egg_sweep = state->now();
    state->media_token = new_media_token();
    state->fingerprint_seed = random_u32();
    state->profile_note = "fresh; " + std::to_string(stale_removed) + " leftover folder(s) from earlier runs deleted";
    state->webview_version = engine.version();
    state->list_note = std::move(lists.list_note);
    state->filters = std::move(lists.sets);
    // A failure here does not stop the start: link_identity stays unset, and code that needs it
    // has to test for that.
    if (auto identity = core::new_link_identity())
        state->link_identity = std::make_shared<const core::LinkIdentity>(std::move(*identity));
    state->wallet_writer = session_wallet_writer();
    // Comes after the fields above because it works from the state; on an error the half-built
    // state is destroyed on return.
    if (auto built = build_web_views(*state, start_proxy); !built) return std::unexpected(built.error());
    state->update_note = "Updates are off: this copy is not installed (a developer build).";
    return state;
}

void quit_app(AppState& state, LoopControl& control) {
    if (state.engine) state.engine->hide_window();
    state.session.reset();
    state.ui_view.reset();
    // Both views have to be gone before their profile folders are deleted below, or the engine
    // could still be using the files.
    state.page_view.reset();
    stop_local_proxy(state);
    for (auto* folder : {&state.ui_profile_folder, &state.page_profile_folder}) {
        // A folder that was never made is skipped, and one that was handled is replaced by a
        // default value.
        if (folder->empty()) continue;
        remove_dir_retry(folder->path(), std::chrono::seconds(5));
        *folder = ProfileFolder();
    }
    if (!state.profiles.empty()) {
        remove_profiles_folder(state.profiles, std::chrono::seconds(2));
        std::error_code ignored;
        std::filesystem::remove(state.profiles, ignored);  // only when empty
    }
    state.restart_version.reset();
    control.exit = true;
    control.exit_code = 0;
}

namespace {

/// Changes that never reached the phone and have no egg go with the Outbox: the owner is told
/// how many, on the notice that outlives the reset.
void note_discarded_changes(AppState& state) {
    // Counts journal entries without a sealed copy: with 5 entries of which 2 are in
    // sealed_changes, 3 are reported. The caller has to run this before it replaces the outbox and
    // empties sealed_changes. The journal is shared, so it is read under its mutex.
    std::size_t lost = 0;
    {
        std::lock_guard lock(state.outbox->mutex);
        for (const auto& entry : state.outbox->journal.entries)
            if (!state.sealed_changes.contains(entry.first)) lost += 1;
    }
    if (lost == 0) return;
    std::string text = std::to_string(lost) + " change(s) made while the link to your phone was down were not saved.";
    note_error(state, text);
    // An earlier notice is kept and the new text is added after it.
    state.notice = state.notice ? *state.notice + " " + text : text;
}

}  // namespace

void reset_after_session(AppState& state) {
    // Raised first, so that work begun under the old number can be told from what follows.
    state.link_generation += 1;
    state.session.reset();
    if (state.page_view) {
        // The page is left before its data is wiped, so that it does not go on writing while the
        // wipe runs. The new clear_generation goes with the request and marks which wipe an answer
        // belongs to.
        state.page_view->load_uri("about:blank");
        state.clear_generation += 1;
        if (auto wiped = wipe_page_view(*state.page_view, state.loop_proxy, state.clear_generation); wiped) {
            state.clearing_browsing_data = true;
            state.profile_note = "clearing the last session";
        } else {
            note_error(state, "could not clear browsing data (" + wiped.error() + ")");
        }
    }
    if (state.ui_view) {
        state.ui_view->run_script("orva.reset()");
        auto ui_cleared = clear_page_data(*state.ui_view);
        state.ui_reload_allowed->store(true);
        state.ui_view->load_html(assemble_ui_page());
        // Reported after the reload, so a failed clear does not keep the fresh page from loading.
        if (!ui_cleared) note_error(state, "could not clear the UI cache (" + ui_cleared.error() + ")");
    }
    state.media_token = new_media_token();
    state.link_state = LinkState::Anonymous;
    note_discarded_changes(state);
    state.outbox = core::new_shared_journal();
    state.device_identity = core::new_device_identity();
    state.comparison_code.reset();
    state.peer_label.clear();
    state.approved_at.reset();
    state.wallet_ready = false;
    state.cookie_read_pending = false;  // the cookie item's id, mark and last copy go with the items
    state.reconnect_until.reset();
    if (!state.remember_pairing) state.relay_url.clear();
    state.capture_blocked = false;
    state.url = "about:blank";
    state.title.clear();
    state.close_started_at.reset();
    state.close_sent = false;
    state.changes_saved = 0;
    if (!state.remember_pairing) {
        state.pinned_phone_key.reset();
        if (auto identity = core::new_link_identity())
            state.link_identity = std::make_shared<const core::LinkIdentity>(std::move(*identity));
    }
    state.live_phone_key.reset();
    state.phone_recognized = false;
    state.egg_key.reset();
    state.sealed_changes.clear();
    state.eggs_in_flight.clear();
    state.awaiting_ack.clear();
    state.class_arrivals.clear();
    state.eggs_hatched = 0;
    refresh_egg_stats(state);
    clear_sensitive_sites(*state.sensitive_sites);
    state.look = "orva";
    state.display_settings.reset();
    for (auto* view : {state.ui_view.get(), state.page_view.get()})
        if (view) view->set_zoom(1.0);
    layout_views(state);
    state.step_up_answers.clear();
    // Drawn before reset_page_protections, which so finds the new seed in the state.
    state.fingerprint_seed = random_u32();
    reset_page_protections(state);
    state.idle_minutes = 15;
    state.egg_hours = 24;
    state.guest_until.reset();
    state.idle_warning_shown = false;
    clear_wallet_items(state.items);
    clear_briefcase(state.briefcase);
    if (state.proxy) core::clear_proxy_caches(*state.proxy);
    core::note_top_level_navigation(state.local_rule, "");
    {
        std::lock_guard lock(state.page_host->mutex);
        state.page_host->host.clear();
    }
}

}  // namespace orva::desktop
