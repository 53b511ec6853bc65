/*
 * Asks the phone to confirm a sensitive site and opens the stopped address when it agrees. Open
 * requests are kept in step_up_answers by request id, with the host and address needed later, and
 * the phone's answer removes its entry.
 */
#include "visit/step_up.hpp"

#include "privacy/filters.hpp"
#include "app/state_push.hpp"
#include "app/addresses.hpp"

namespace orva::desktop {

void on_sensitive_site(AppState& state, const event::SensitiveSite& e) {
    // Requests are matched by host, so a second address on a waiting host is dropped and the first
    // one is loaded after approval.
    for (const auto& [id, pending] : state.visit.step_up_answers)
        if (pending.host == e.host) return;
    if (state.visit.link_state != LinkState::Live || !state.visit.session) {
        ui_toast(state, {UiText::sensitive_reconnect, {e.host}});
        return;
    }
    auto id = core::request_step_up(*state.visit.session, e.host);
    state.visit.step_up_answers.insert_or_assign(id, PendingStepUp{e.host, e.address});
    ui_toast(state, {UiText::sensitive_confirm, {e.host}});
}

void on_step_up_answered(AppState& state, const core::session_event::StepUpAnswered& e) {
    auto found = state.visit.step_up_answers.find(e.request_id);
    if (found == state.visit.step_up_answers.end()) return;
    // Moved out first, because erasing the entry destroys it.
    PendingStepUp pending = std::move(found->second);
    state.visit.step_up_answers.erase(found);
    if (!e.approved) {
        ui_toast(state, {UiText::sensitive_not_confirmed, {pending.host}});
        return;
    }
    // The host is confirmed before the load below, which would otherwise be stopped as sensitive
    // again.
    confirm_sensitive_site(*state.privacy.sensitive_sites, pending.host);
    ui_toast(state, {UiText::sensitive_confirmed, {pending.host}});
    if (!is_safe_url(pending.address)) {
        state.privacy.pages_blocked += 1;
        ui_toast(state, UiText::blocked_https_only);
        return;
    }
    if (state.views.page_view) state.views.page_view->load_uri(pending.address);
}

std::optional<ShownText> step_up_attention(const AppState& state) {
    if (state.visit.step_up_answers.empty()) return std::nullopt;
    return ShownText(UiText::sensitive_waiting, {state.visit.step_up_answers.begin()->second.host});
}

bool current_site_is_sensitive(const AppState& state) {
    auto host = core::host_of_url(state.visit.url);
    return host && is_sensitive_host(*state.privacy.sensitive_sites, *host);
}

}  // namespace orva::desktop
