/*
 * Applies queued events to the shell state. on_user_event visits the variant with Handler, whose
 * overloads either change the visit and privacy state in place or hand the event to another
 * module, then calls push_state for everything but UI messages. One page load spans several
 * events: PageLoaded sets the address and records history, PageTitle brings the title, Guard notes
 * a failed address and PageCommitted for another address clears it. Answers from page scripts
 * count only while their generation equals phone.link_generation, which reset_after_session
 * raises.
 */
#include "app/event_handler.hpp"

#include "commands/dispatch.hpp"
#include "visit/media_requests.hpp"
#include "visit/page_cookies.hpp"
#include "phone/phone_connect.hpp"
#include "phone/portable_visit.hpp"
#include "app/guard_prompts.hpp"
#include "app/state_push.hpp"
#include "commands/wallet_commands.hpp"
#include "commands/sim_commands.hpp"
#include "commands/update_commands.hpp"
#include "visit/page_passkeys.hpp"
#include "visit/step_up.hpp"
#include "app/addresses.hpp"
#include "privacy/doh.hpp"

namespace orva::desktop {

namespace {

/// The first `limit` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t at = 0, count = 0;
    while (at < text.size() && count < limit) {
        auto c = static_cast<unsigned char>(text[at]);
        // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so "é" takes two bytes. A
        // byte that cannot start a character counts as one, so the loop moves on through malformed
        // text, and the min below keeps a cut-off last sequence inside the string.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        at = std::min(text.size(), at + length);
        ++count;
    }
    return text.substr(0, at);
}

/// The page shown could not be opened: the page view shows the error page in its place. A name
/// that had no address is said as such.
void note_page_failure(AppState& state, const GuardReport& report) {
    // The view may not show the failed address yet while its load is refused.
    std::optional<std::string> uri;
    // The report's own address comes first, then the view's, and with neither the last address the
    // visit recorded.
    if (!report.address.empty())
        uri = report.address;
    else if (state.views.page_view)
        uri = state.views.page_view->current_uri();
    state.visit.failed_url = uri.value_or(state.visit.url);
    if (report.kind == GuardReport::Kind::NavigationError && state.privacy.proxy && !report.site.empty() &&
        core::resolved_recently(*state.privacy.proxy, report.site))
        ui_toast(state, {UiText::page_no_such_site, {report.site}});
}

// Holds only references and lives for one std::visit call. There is no catch-all overload, so a
// new UserEvent alternative does not compile until it gets one here. Events come by non-const
// reference so that an overload can wipe or move out their contents.
struct Handler {
    AppState& state;
    LoopControl& control;

    void operator()(event::UiMessage& e) { dispatch_ui_message(state, e.text, e.argument, control); }
    void operator()(event::PageLoaded& e) {
        if (state.views.page_view)
            if (auto uri = state.views.page_view->current_uri()) {
                // A new page has no title until it names one: history must not give it the last one's.
                if (!e.finished && *uri != state.visit.url) state.visit.title.clear();
                // The title check above needs the old address, so this assignment has to come
                // after it.
                state.visit.url = *uri;
            }
        if (e.finished) {
            request_page_cookies(state);
            record_history(state);
        }
        state.visit.items.login_offer.reset();
    }
    void operator()(event::PageCommitted& e) {
        // Another page leaves the error page; the error page itself commits the failed address
        // (asking for that again is the owner's reload or navigation).
        if (state.visit.failed_url != e.address) state.visit.failed_url.reset();
    }
    void operator()(event::PageTitle& e) {
        state.visit.title = first_characters(e.title, 300);
        const auto& visits = state.visit.items.history.visits;
        // A title can arrive after the finished load was recorded; while the newest visit is still
        // this address, history is recorded again with the title.
        if (!visits.empty() && visits.back().url.view() == state.visit.url) record_history(state);
    }
    void operator()(event::LoginCapture& e) {
        if (e.generation != state.phone.link_generation) {
            // This answer belongs to an earlier link generation and may hold a login, so its text
            // is wiped before it is dropped.
            core::wipe(e.text);
            return;
        }
        offer_login_capture(state, e.text);
    }
    void operator()(event::PagePasskeyRequest& e) {
        if (e.generation == state.phone.link_generation) on_passkey_request(state, e.text);
    }
    void operator()(event::AutofillResult& e) {
        if (e.generation == state.phone.link_generation) report_autofill_result(state, e.text);
    }
    void operator()(event::OpenUrl& e) {
        if (is_safe_url(e.address)) {
            if (state.views.page_view) state.views.page_view->load_uri(e.address);
        } else {
            state.privacy.pages_blocked += 1;
            ui_toast(state, UiText::blocked_https_only);
        }
    }
    void operator()(event::BlockedHttp&) {
        state.privacy.pages_blocked += 1;
        ui_toast(state, UiText::blocked_http);
    }
    void operator()(event::BlockedLocal&) {
        state.privacy.pages_blocked += 1;
        ui_toast(state, UiText::blocked_local);
    }
    void operator()(event::PhishBlocked& e) {
        state.privacy.phish_blocked += 1;
        state.privacy.phish_host = e.host;
        ui_open(state, "phish");
    }
    void operator()(event::DownloadBlocked&) {
        state.privacy.downloads_blocked += 1;
        ui_toast(state, UiText::blocked_download);
    }
    void operator()(event::ShowHome&) { ui_eval(state, "orva.home()"); }
    void operator()(event::ApprovalNeeded& e) { on_approval_needed(state, e); }
    void operator()(event::SessionReady& e) { on_session_ready(state, e); }
    void operator()(event::ConnectFailed& e) { on_connect_failed(state, e); }
    void operator()(event::PhoneFound& e) { on_phone_found(state, e); }
    void operator()(event::RelayListener& e) { on_relay_listener(state, e); }
    void operator()(event::MeetingViaServer& e) { on_meeting_via_server(state, e); }
    void operator()(event::BrowsingDataCleared& e) { on_browsing_data_cleared(state, e); }
    void operator()(event::PageCookies& e) { on_page_cookies(state, e); }
    void operator()(event::SimNotice& e) { on_sim_event(state, e); }
    void operator()(event::SimAsk& e) { on_sim_event(state, e); }
    void operator()(event::SimWithdrawn& e) { on_sim_event(state, e); }
    void operator()(event::SimStepUp& e) { on_sim_event(state, e); }
    void operator()(event::SimTrusted& e) { on_sim_event(state, e); }
    void operator()(event::SimPasskey& e) { on_sim_event(state, e); }
    void operator()(event::SimProblem& e) { on_sim_event(state, e); }
    void operator()(event::SensitiveSite& e) { on_sensitive_site(state, e); }
    void operator()(event::UpdateResult& e) { on_update_result(state, e); }
    void operator()(event::PortableMade& e) { on_portable_made(state, e); }
    void operator()(event::PortableOpened& e) { on_portable_opened(state, e); }
    void operator()(event::Guard& e) {
        // Certificate and navigation errors mean that a page did not open; the other two kinds do
        // not, so they leave failed_url alone.
        if (e.report.kind != GuardReport::Kind::Failure && e.report.kind != GuardReport::Kind::PermissionAsked)
            note_page_failure(state, e.report);
        // The report is moved away here, so note_page_failure has to read it first.
        note_guard_report(state, std::move(e.report));
    }
    void operator()(event::MediaRequest& e) { serve_media_request(state, e.request, std::move(e.responder)); }
};

}  // namespace

void navigate_page(AppState& state, const std::string& address) {
    if (!is_safe_url(address)) {
        state.privacy.pages_blocked += 1;
        ui_toast(state, UiText::blocked_https_only);
        return;
    }
    if (!state.views.page_view) return;
    // Retrying the failed address commits that same address, which PageCommitted takes for the
    // error page and leaves marked, so the mark is cleared before the load.
    state.visit.failed_url.reset();
    state.views.page_view->load_uri(address);
}

void on_user_event(AppState& state, UserEvent event, LoopControl& control) {
    bool is_message = std::holds_alternative<event::UiMessage>(event);
    std::visit(Handler{state, control}, event);
    // Runs even when the handler ignored a stale answer.
    if (!is_message) push_state(state);
}

}  // namespace orva::desktop
