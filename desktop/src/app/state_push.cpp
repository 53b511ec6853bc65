/*
 * Turns the shell's state into JSON for the UI page and runs it there as script. `ui_state_json`
 * gathers one object per section from small builders that read `AppState` without changing it, and
 * `push_state` refreshes the drives, wraps the resulting text in a call and passes it to
 * `ui_eval`, which toasts and panel openings use too. Absent values go out as null, zero or a
 * default, so the keys stay in place. The state is read without a lock, so this belongs on the UI
 * thread; only the proxy's counters are read with `load()`.
 */
#include "app/state_push.hpp"

#include "app/guard_prompts.hpp"
#include "app/page_protection.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/loop.hpp"
#include "app/script_json.hpp"
#include "app/version.hpp"
#include "commands/update_commands.hpp"
#include "phone/portable_visit.hpp"
#include "link/link.hpp"
#include "privacy/doh.hpp"
#include "privacy/proxy.hpp"
#include "privacy/relay_route.hpp"
#include "privacy/tracking.hpp"
#include "visit/login_fill.hpp"
#include "ui_text/shell_notes.hpp"
#include "visit/step_up.hpp"
#include "wallet/records.hpp"

namespace orva::desktop {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
// Copies the secret into an ordinary string that then lives on in the JSON and the script text.
// Pass only fields the page is meant to show: the sign-in lists, for instance, send host and user
// and nothing else of the login.
Json text(const core::SecretString& secret) { return std::string(secret.view()); }

/// {"id","text","values"}: a text of the shell with its English, and its id and values for the
/// page's Spanish; null when there is none.
Json shown_json(const std::optional<ShownText>& shown) {
    if (!shown) return nullptr;
    return shown->page_json();
}

/// The encrypted DNS resolvers' names, as the page shows them.
std::optional<ShownText> resolvers_text() {
    // The label is matched against the shell's own texts so that the page gets an id it can
    // translate. Without a match the result is empty and the page gets null here, while the plain
    // label still goes out beside it as "resolver".
    static constexpr std::array kResolvers{UiText::dns_resolvers};
    return match_shown_text(core::kDohResolverLabel, kResolvers);
}

// Picks the one line that asks for the owner's attention. The order is the priority: the idle
// warning hides a waiting step-up, and both hide the end of guest time.
std::optional<ShownText> attention(const AppState& state) {
    if (state.visit.idle_warning_shown) return ShownText(UiText::visit_idle_warning);
    if (auto waiting = step_up_attention(state)) return waiting;
    if (state.visit.guest_until) {
        auto left = *state.visit.guest_until - state.now();
        if (left <= std::chrono::seconds(300)) {
            double seconds = left <= Clock::duration::zero() ? 0.0 : std::chrono::duration<double>(left).count();
            // Whole seconds first, then minutes rounded up: 61.5 s left becomes 61 s and shows 2,
            // 60.9 s becomes 60 s and shows 1. Under one second, or once the time has passed, it
            // shows 0.
            auto minutes = static_cast<std::uint64_t>(std::ceil(std::floor(seconds) / 60.0));
            return ShownText(UiText::visit_guest_ends, {std::to_string(minutes)});
        }
    }
    return std::nullopt;
}

std::optional<std::string> hood_site(const AppState& state) {
    if (!state.visit.url.starts_with("https://")) return std::nullopt;
    auto host = core::host_of_url(state.visit.url);
    if (!host) return std::nullopt;
    if (host->starts_with("www.")) host->erase(0, 4);
    return host;
}

/// What the visit badge shows: guest time left, changes waiting for the phone, changes sealed.
Json visit_json(const AppState& state) {
    Json guest_left = nullptr;
    if (state.visit.guest_until) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(*state.visit.guest_until - state.now()).count();
        // The end may already have passed when this runs, so a negative rest is sent as 0. Null is
        // kept for a visit with no guest limit.
        guest_left = std::max<std::int64_t>(0, left);
    }
    // "sealed" counts changes of this visit and starts again with the next one, while "eggs" is
    // the clutch's figure, which is kept outside the visit and survives the reset.
    return {{"guestLeft", guest_left},
            {"waiting", state.visit.awaiting_ack.size()},
            {"sealed", state.visit.sealed_changes.size()},
            {"eggs", state.eggs.egg_count}};
}

Json session_json(const AppState& state) {
    Json parts = Json::array();
    // Parts are sent only along with a notice, so parts left over from an earlier one never reach
    // the page.
    if (state.notice)
        for (const auto& part : state.notice_parts) parts.push_back(shown_json(part));
    return {{"idle", state.visit.idle_minutes},
            {"eggs", state.visit.egg_hours},
            {"idleChoices", {5, 15, 30, 60}},
            {"eggChoices", {1, 6, 24, 72}},
            {"attention", shown_json(attention(state))},
            {"notice", text_or_null(state.notice)},
            {"noticeParts", parts}};
}

/// Every sign-in by site and user, the numbers of those for the page shown, and the offer.
Json logins_json(const AppState& state) {
    const auto& items = state.visit.items;
    auto site = current_login_site(state);
    Json all = Json::array(), here = Json::array();
    // "here" holds positions in "all", so every login must be added to "all" in order, with none
    // skipped. If the logins at 0 and 2 match the site, "here" is [0,2]. Without a current site it
    // stays empty.
    for (std::size_t i = 0; i < items.logins.size(); ++i) {
        const auto& login = items.logins[i];
        all.push_back({{"s", text(login.host)}, {"u", text(login.user)}});
        if (site && core::login_matches_host(login, *site)) here.push_back(i);
    }
    Json offer = nullptr;
    if (items.login_offer) offer = {{"s", text(items.login_offer->host)}, {"u", text(items.login_offer->user)}};
    return {{"all", all}, {"here", here}, {"host", text_or_null(site)}, {"offer", offer}};
}

Json history_json(const AppState& state) {
    const auto& history = state.visit.items.history;
    Json recent = Json::array();
    for (const auto* visit : core::history_recent_unique(history, 8))
        recent.push_back({{"t", text(visit->title)}, {"u", text(visit->url)}});
    // "count" is the number of all recorded visits, not the length of "recent", which is asked for
    // with a limit of 8 and without repeats.
    return {{"on", history.on}, {"count", history.visits.size()}, {"recent", recent}};
}

Json bookmarks_json(const AppState& state) {
    Json out = Json::array();
    for (const auto& b : state.visit.items.bookmarks) out.push_back({{"t", text(b.title)}, {"u", text(b.url)}});
    return out;
}

/// The Briefcase: its files (id, name, size), the names still on their way to the phone, the
/// folder layout, whether files can be added, and the speed of the last read from the phone in
/// bytes per second (shown on the Diagnostics page).
Json briefcase_json(const AppState& state) {
    const auto& briefcase = state.visit.briefcase;
    Json files = Json::array();
    for (const auto& f : briefcase.files) files.push_back({{"i", f.item_id}, {"n", text(f.name)}, {"s", f.size}});
    Json sending = Json::array();
    // Files still on their way carry no id here, unlike the stored ones above, so the page can
    // list them but has nothing to request them by.
    for (const auto& [sequence, f] : briefcase.pending) sending.push_back({{"n", text(f.name)}, {"s", f.size}});
    // "open" needs all three: a live link, a Wallet that is ready and no guest limit. It turns
    // false as soon as the link is lost, even though the file list is still sent.
    return {{"files", files},
            {"sending", sending},
            {"folders", text_or_null(state.visit.items.folders_text)},
            {"open", state.visit.link_state == LinkState::Live && state.visit.wallet_ready &&
                         !state.visit.guest_until.has_value()},
            {"readSpeed",
             briefcase.last_fetch_rate ? Json(static_cast<std::uint64_t>(*briefcase.last_fetch_rate)) : Json(nullptr)}};
}

Json hood_json(const AppState& state) {
    const auto& privacy = state.privacy;
    Json out;
    out["letterbox"] = privacy.letterbox_on;
    out["fp"] = privacy.fingerprint_on;
    out["trackers"] = privacy.trackers_on;
    out["banners"] = privacy.banners_on;
    out["checked"] = page_filter_counts(state).checked;
    out["blocked"] = page_filter_counts(state).blocked;
    out["listNote"] = privacy.list_note;
    out["listText"] = shown_json(list_note_text(privacy.list_note));
    // Adds the shell's own count to the proxy's, for example 3 and 2 give 5. The sum is widened to
    // 64 bits first so that it cannot wrap at 32. Without a proxy only the shell's count remains.
    out["phishBlocked"] = std::uint64_t{privacy.phish_blocked} +
                          (privacy.proxy ? privacy.proxy->phishing_blocked->load() : 0);
    out["site"] = text_or_null(hood_site(state));
    auto sites = sensitive_hosts(*privacy.sensitive_sites);
    out["sensitive"] = sites;
    auto host = core::host_of_url(state.visit.url);
    out["siteSensitive"] = host && core::matching_sensitive_site(sites, *host).has_value();
    return out;
}

/// The notes panel: whether it is shown, and the notes the phone sent for it.
Json notes_json(const AppState& state) {
    const auto& items = state.visit.items;
    Json list = Json::array();
    for (const auto& note : items.notes) list.push_back({{"t", text(note.title)}, {"b", text(note.body)}});
    return {{"on", items.notes_shown}, {"list", list}};
}

// "set" tells what the owner's settings hold and "on" whether the running proxy has a route, so
// the two can differ, for instance while no proxy runs.
Json tier_json(const AppState& state) {
    const auto& proxy = state.privacy.proxy;
    const auto& settings = state.visit.hop_settings;
    return {{"set", settings ? Json::parse(core::hop_settings_json(*settings)) : Json(nullptr)},
            {"on", proxy && core::relay_route_is_set(*proxy)},
            {"relayed", proxy ? proxy->relayed->load() : 0u},
            {"failures", proxy ? proxy->relay_failures->load() : 0u}};
}

Json pair_json(const AppState& state) {
    const auto& phone = state.phone;
    return {{"pinned", phone.pinned_phone_key.has_value()},
            {"fp", phone.pinned_phone_key ? Json(core::link_fingerprint(*phone.pinned_phone_key)) : Json(nullptr)},
            {"remember", phone.remember_pairing},
            {"long", phone.long_codes},
            {"recognized", state.visit.phone_recognized},
            {"mismatch", phone.phone_mismatch}};
}

/// The local copy on this computer: whether one is kept (the Reduced privacy level) and what it holds.
Json cache_json(const AppState& state) {
    const auto& copy = state.local_copy;
    const auto& header = copy.host_cache;
    // Each field tests the header before reading it. Without a local copy "expires" is 0 and
    // "needPass" is false, whatever the passphrase flag still says.
    return {{"on", header.has_value()},
            {"expires", header ? header->expires : 0},
            {"pass", header && header->has_passphrase},
            {"logins", header && header->has_logins},
            {"applied", state.local_copy_applied},
            {"needPass", header && copy.local_copy_needs_passphrase}};
}

// Mixes figures of different lifetimes: "capture" and "saved" belong to the visit and start afresh
// after a reset, whereas the received items and bytes and the blocked counts are kept outside it
// and carry on.
Json diag_json(const AppState& state) {
    Json out;
    out["capture"] = state.visit.capture_blocked;
    out["app"] = std::string(kOrvaVersion);
    out["core"] = std::string(kOrvaVersion);
    out["webview"] = text_or_null(state.views.webview_version);
    out["items"] = state.items_received;
    out["bytes"] = state.bytes_received;
    out["profile"] = shown_json(state.views.profile_note);
    out["blocked"] = state.privacy.pages_blocked;
    out["downloads"] = state.privacy.downloads_blocked;
    out["saved"] = state.visit.changes_saved;
    // The error ring is sent in two forms, as plain lines and as texts with id and values for
    // translation.
    out["errors"] = state.errors.lines();
    Json shown = Json::array();
    for (const auto& line : state.errors.shown()) shown.push_back(line.page_json());
    out["errorTexts"] = std::move(shown);
    const auto& proxy = state.privacy.proxy;
    out["dnsLookups"] = proxy ? proxy->lookups->load() : 0;
    out["dnsFailures"] = proxy ? proxy->failures->load() : 0;
    return out;
}

}  // namespace

Json sim_panel_json(const AppState& state) {
    const auto& screen = state.sim.screen;
    Json out;
    out["running"] = state.sim.phone != nullptr;
    out["ask"] = nullptr;
    if (screen.ask)
        out["ask"] = {{"id", screen.ask->id},
                      {"code", screen.ask->code},
                      {"trusted", screen.ask->trusted},
                      {"fp", screen.ask->fingerprint}};
    out["stepup"] = nullptr;
    if (screen.stepup) out["stepup"] = {{"id", screen.stepup->id}, {"site", screen.stepup->site}};
    // The passkey question goes to the page as the phone's own JSON object.
    out["passkey"] = nullptr;
    if (screen.passkey) {
        // Parsing runs with exceptions turned off: malformed text yields a discarded value, and
        // "passkey" then stays null instead of the whole panel failing.
        auto passkey = Json::parse(*screen.passkey, nullptr, false);
        if (!passkey.is_discarded()) out["passkey"] = std::move(passkey);
    }
    out["trusted"] = screen.trusted;
    return out;
}

// The JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the text.
std::string ui_state_json(const AppState& state) {
    const auto& display = state.visit.display_settings;
    Json j;
    j["session"] = session_json(state);
    j["logins"] = logins_json(state);
    j["history"] = history_json(state);
    j["link"] = link_text(state);
    j["look"] = state.visit.look;
    j["sas"] = text_or_null(state.visit.comparison_code);
    j["peer"] = state.visit.peer_label;
    j["peerText"] = shown_json(peer_label_text(state.visit.peer_label));
    j["lastPeer"] = state.phone.last_peer_label;
    if (const auto& code = state.phone.connection_code)
        j["code"] = {{"text", code->text}, {"qr", code->qr}, {"expiry", code->expiry}};
    else
        j["code"] = nullptr;
    j["via"] = state.phone.relay_via;
    j["route"] = state.phone.route ? Json{{"label", state.phone.route->first}, {"ms", state.phone.route->second}}
                                   : Json(nullptr);
    j["url"] = state.visit.url;
    j["title"] = state.visit.title;
    j["crumbs"] = {{"strict", state.phone.strict_mode}};
    j["bookmarks"] = bookmarks_json(state);
    j["notes"] = notes_json(state);
    j["hood"] = hood_json(state);
    j["pair"] = pair_json(state);
    j["guard"] = guard_json(state);
    j["dns"] = {{"on", state.privacy.proxy.has_value()},
                {"resolver", std::string(core::kDohResolverLabel)},
                {"resolverText", shown_json(resolvers_text())}};
    j["tier"] = tier_json(state);
    j["cache"] = cache_json(state);
    j["diag"] = diag_json(state);
    j["update"] = {{"note", shown_json(state.update_note)}};
    add_update_fields(j["update"], state);
    j["portable"] = Json::object();
    add_portable_fields(j["portable"], state);
    // Until display settings arrive, "lang" is null, which differs from a chosen English, and the
    // size is 100. Language 1 is sent as "es" and any other value as "en".
    j["display"] = {{"lang", display ? Json(display->language == 1 ? "es" : "en") : Json(nullptr)},
                    {"size", display ? display->text_size : 100}};
    // True only while the address shown is still the one that failed. Once `url` changes this
    // turns false, even if `failed_url` has not been cleared.
    j["failed"] = state.visit.failed_url.has_value() && *state.visit.failed_url == state.visit.url;
    j["visit"] = visit_json(state);
    j["side"] = static_cast<std::uint32_t>(phone_side_width(state));
    j["briefcase"] = briefcase_json(state);
    return script_json(j);
}

void ui_eval(AppState& state, const std::string& script) {
    if (state.views.ui_view) state.views.ui_view->run_script(script);
}

// Returns before any work when there is no UI view. The drives are refreshed before the JSON is
// built because `ui_state_json` takes the state as const and cannot do it itself.
void push_state(AppState& state) {
    if (!state.views.ui_view) return;
    state.drives.drives(state.now());  // read again only every few seconds
    ui_eval(state, "orva.set(" + ui_state_json(state) + ")");
}

void ui_open(AppState& state, std::string_view panel) { ui_eval(state, "orva.open(" + json_string(panel) + ")"); }

// The English text is quoted by `json_string`, while `message.json()` goes in as it is, since it
// is already JSON.
void ui_toast(AppState& state, const ShownText& message) {
    ui_eval(state, "orva.toast(" + json_string(message.english()) + "," + message.json() + ")");
}

}  // namespace orva::desktop
