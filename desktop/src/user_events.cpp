/*
 * Applies the events of the program's loop to the one application state. std::visit picks the
 * handler for the event's type; small events are settled here with counters, toasts and the page's
 * address and title, and the others are passed on to functions that get the same state. A push of
 * the state follows every event except a UI message. navigate_page puts an address through the
 * same check as the OpenUrl event, but is called directly.
 */
#include "user_events.hpp"

#include "commands/dispatch.hpp"
#include "page_cookies.hpp"
#include "phone_connect.hpp"
#include "state_push.hpp"
#include "commands/wallet_commands.hpp"
#include "commands/sim_commands.hpp"
#include "step_up.hpp"

namespace orva::desktop {

namespace {

/// The first `limit` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
    // The lead byte tells how many bytes a character takes: 0xC3 shifted right by 5 is 0x6, so
    // two. A stray byte counts as one character, and std::min keeps a sequence cut off at the end
    // inside the text. The cut thus never falls within a well-formed character.
    std::size_t at = 0, count = 0;
    while (at < text.size() && count < limit) {
        auto c = static_cast<unsigned char>(text[at]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        at = std::min(text.size(), at + length);
        ++count;
    }
    return text.substr(0, at);
}

// Made anew for each event and holds only references. std::visit needs a call that fits every
// alternative of UserEvent, so a new event type does not compile until it has an overload here.
struct Handler {
    AppState& state;
    LoopControl& control;

    void operator()(event::UiMessage& e) { dispatch_ui_message(state, e.text, e.argument, control); }
    void operator()(event::PageLoaded& e) {
        // The address is refreshed first because the steps below receive nothing but the state.
        // When the view reports no address, the former one stays.
        if (state.page_view)
            if (auto uri = state.page_view->current_uri()) state.url = *uri;
        if (e.finished) {
            request_page_cookies(state);
            record_history(state);
        }
        // Outside the test for a finished load, so a login offer ends with any load event, not
        // just the last one of a page.
        state.items.login_offer.reset();
    }
    void operator()(event::PageTitle& e) {
        state.title = first_characters(e.title, 300);
        const auto& visits = state.items.history.visits;
        // A title can arrive after the visit was recorded, so the visit is recorded again with the
        // title now in the state. If the newest visit is for another address, the history is left
        // as it is.
        if (!visits.empty() && visits.back().url.view() == state.url) record_history(state);
    }
    void operator()(event::LoginCapture& e) {
        // A capture from an older link generation is not offered under the present link. Its text
        // may hold a login, so it is wiped before the event is dropped.
        if (e.generation != state.link_generation) {
            core::wipe(e.text);
            return;
        }
        offer_login_capture(state, e.text);
    }
    void operator()(event::AutofillResult& e) {
        // A result that belongs to an older link generation is dropped without a report.
        if (e.generation == state.link_generation) report_autofill_result(state, e.text);
    }
    void operator()(event::OpenUrl& e) {
        if (is_safe_url(e.address)) {
            if (state.page_view) state.page_view->load_uri(e.address);
        } else {
            state.pages_blocked += 1;
            ui_toast(state, "Blocked: Orva opens secure (https) pages only.");
        }
    }
    void operator()(event::BlockedHttp&) {
        state.pages_blocked += 1;
        ui_toast(state, "Blocked an insecure (http) page. Orva opens https pages only.");
    }
    void operator()(event::BlockedLocal&) {
        state.pages_blocked += 1;
        ui_toast(state,
                 "A page tried to open something on this computer or your local network, so Orva stopped it. To "
                 "open it yourself, type its address.");
    }
    void operator()(event::PhishBlocked& e) {
        state.phish_blocked += 1;
        state.phish_host = e.host;
        ui_open(state, "phish");
    }
    void operator()(event::DownloadBlocked&) {
        state.downloads_blocked += 1;
        ui_toast(state, "Downloads are off, so nothing is saved to this computer.");
    }
    void operator()(event::ShowHome&) { ui_eval(state, "orva.home()"); }
    void operator()(event::ApprovalNeeded& e) { on_approval_needed(state, e); }
    void operator()(event::SessionReady& e) { on_session_ready(state, e); }
    void operator()(event::ConnectFailed& e) { on_connect_failed(state, e); }
    void operator()(event::PhoneFound& e) { on_phone_found(state, e); }
    void operator()(event::BrowsingDataCleared& e) { on_browsing_data_cleared(state, e); }
    void operator()(event::PageCookies& e) { on_page_cookies(state, e); }
    void operator()(event::SimNotice& e) { on_sim_event(state, e); }
    void operator()(event::SimAsk& e) { on_sim_event(state, e); }
    void operator()(event::SimStepUp& e) { on_sim_event(state, e); }
    void operator()(event::SimTrusted& e) { on_sim_event(state, e); }
    void operator()(event::SimPasskey& e) { on_sim_event(state, e); }
    void operator()(event::SimProblem& e) { on_sim_event(state, e); }
    void operator()(event::SensitiveSite& e) { on_sensitive_site(state, e); }
    void operator()(event::MediaRequest& e) {
        // No Briefcase file can be played before a Wallet is open.
        e.responder->respond(404, "Not Found", {{"Content-Type", "text/plain"}}, "");
    }
};

}  // namespace

void navigate_page(AppState& state, const std::string& address) {
    // The check comes before the test for a page view, so a refused address is counted and
    // reported even with no view, while an accepted one is then dropped silently.
    if (!is_safe_url(address)) {
        state.pages_blocked += 1;
        ui_toast(state, "Blocked: Orva opens secure (https) pages only.");
        return;
    }
    if (!state.page_view) return;
    state.page_view->load_uri(address);
}

void on_user_event(AppState& state, UserEvent event, LoopControl& control) {
    // The event is held by value, so handlers may wipe or empty it through their references. A
    // command sent as a UI message gets no push here; one that changes what is shown depends on
    // dispatch_ui_message for it.
    bool is_message = std::holds_alternative<event::UiMessage>(event);
    std::visit(Handler{state, control}, event);
    if (!is_message) push_state(state);
}

}  // namespace orva::desktop
