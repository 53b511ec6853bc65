#include "app/lifecycle.hpp"

#include <cstdlib>

#include "privacy/doh.hpp"
#include "crypto/keys.hpp"
#include "app/loop.hpp"
#include "app/page_protection.hpp"
#include "visit/page_cookies.hpp"
#include "phone/phone_connect.hpp"
#include "app/privacy.hpp"
#include "app/state_push.hpp"
#include "base/text.hpp"
#include "visit/host_cache_copy.hpp"
#include "visit/wallet_writes.hpp"
#include "app/web_views.hpp"
#include "commands/update_commands.hpp"
#include "visit/media_requests.hpp"

namespace orva::desktop {

void clear_engine_environment() {
    for (auto name : kEngineVariables) unsetenv(std::string(name).c_str());
}

EngineResult<std::unique_ptr<AppState>> start_shell(Engine& engine, UserEventSender sender,
                                                    std::filesystem::path profiles, std::size_t stale_removed,
                                                    PrivacyLists lists, const ProxyStarter& start_proxy) {
    auto state = std::make_unique<AppState>();
    state->engine = &engine;
    state->loop_sender = std::move(sender);
    state->views.profiles = std::move(profiles);
    state->eggs.last_egg_sweep = state->now();
    state->views.last_passkey_poll = state->now();
    state->views.profile_note = ShownText(UiText::profile_fresh, {std::to_string(stale_removed)});
    state->views.webview_version = engine.version();
    state->privacy.list_note = std::move(lists.list_note);
    state->privacy.filters = std::move(lists.sets);
    if (auto identity = core::new_link_identity())
        state->phone.link_identity = std::make_shared<const core::LinkIdentity>(std::move(*identity));
    state->wallet_writer = session_wallet_writer();
    if (auto built = build_web_views(*state, start_proxy); !built) return std::unexpected(built.error());
    state->install_layout = app_install_layout;
    state->update_note = ShownText(UiText::update_off);
    return state;
}

void quit_app(AppState& state, LoopControl& control) {
    if (state.engine) state.engine->hide_window();
    state.visit.session.reset();
    state.views.ui_view.reset();
    state.views.page_view.reset();
    stop_local_proxy(state);
    for (auto* folder : {&state.views.ui_profile_folder, &state.views.page_profile_folder}) {
        if (folder->empty()) continue;
        remove_dir_retry(folder->path(), std::chrono::seconds(5));
        *folder = ProfileFolder();
    }
    if (!state.views.profiles.empty()) {
        remove_profiles_folder(state.views.profiles, std::chrono::seconds(2));
        std::error_code ignored;
        std::filesystem::remove(state.views.profiles, ignored);  // only when empty
    }
    restart_into_update(state);
    state.restart_version.reset();
    control.exit = true;
    control.exit_code = 0;
}

namespace {

/// Changes that never reached the phone and have no egg go with the Outbox: the owner is told
/// how many, on the notice that outlives the reset.
void note_discarded_changes(AppState& state) {
    std::size_t lost = unsealed_change_count(state);
    if (lost == 0) return;
    ShownText shown(UiText::visit_changes_lost, {std::to_string(lost)});
    std::string text = shown.english();
    note_error(state, shown);
    if (!state.notice) state.notice_parts.clear();
    state.notice = state.notice ? *state.notice + " " + text : text;
    state.notice_parts.push_back(std::move(shown));
}

/// Wipes the page view's browsing data of the visit and reloads the UI page from scratch.
void wipe_views(AppState& state) {
    auto& views = state.views;
    if (views.page_view) {
        views.page_view->load_uri("about:blank");
        views.clear_generation += 1;
        if (auto wiped = wipe_page_view(*views.page_view, state.loop_sender, views.clear_generation); wiped) {
            views.clearing_browsing_data = true;
            views.profile_note = ShownText(UiText::profile_clearing);
        } else {
            note_error(state, ShownText(UiText::problem_browsing_data, {wiped.error()}));
        }
    }
    if (views.ui_view) {
        views.ui_view->run_script("orva.reset()");
        auto ui_cleared = clear_page_data(*views.ui_view);
        views.ui_reload_allowed->store(true);
        views.ui_view->load_html(assemble_ui_page(views.media_origin));
        if (!ui_cleared) note_error(state, ShownText(UiText::problem_ui_cache, {ui_cleared.error()}));
    }
}

}  // namespace

void reset_after_session(AppState& state) {
    state.phone.link_generation += 1;
    close_pairing_listener(state);
    state.visit.session.reset();  // the session stops before anything of the visit goes
    end_local_copy_visit(state);
    fail_pending_media(state);
    stop_sharing(state.sharing);
    state.pending_share = PendingShare{};
    wipe_views(state);
    note_discarded_changes(state);
    if (!state.phone.remember_pairing) {
        state.phone.relay_url.clear();
        state.phone.pinned_phone_key.reset();
        if (auto identity = core::new_link_identity())
            state.phone.link_identity = std::make_shared<const core::LinkIdentity>(std::move(*identity));
    }
    // A fresh visit: a new Outbox and device identity, no session, link, items, eggs in flight,
    // settings or page; the secret types wipe themselves as the old one goes.
    state.visit = VisitState{};
    refresh_egg_stats(state);
    // The records shared with the page view's navigation handler are emptied in place.
    clear_sensitive_sites(*state.privacy.sensitive_sites);
    core::note_top_level_navigation(state.privacy.local_rule, "");
    {
        std::lock_guard lock(state.privacy.page_host->mutex);
        state.privacy.page_host->host.clear();
    }
    if (state.privacy.proxy) core::clear_proxy_caches(*state.privacy.proxy);
    apply_relay_settings(state);  // the visit's relay settings went with it: no route
    reset_page_protections(state);
    for (auto* view : {state.views.ui_view.get(), state.views.page_view.get()})
        if (view) view->set_zoom(1.0);
    layout_views(state);
}

}  // namespace orva::desktop
