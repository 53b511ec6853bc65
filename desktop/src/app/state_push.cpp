#include "app/state_push.hpp"

#include <cmath>

#include "app/script_json.hpp"
#include "app/version.hpp"
#include "link/link.hpp"
#include "privacy/doh.hpp"
#include "privacy/filters.hpp"
#include "privacy/proxy.hpp"
#include "visit/login_fill.hpp"
#include "visit/step_up.hpp"
#include "wallet/records.hpp"

namespace orva::desktop {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json text(const core::SecretString& secret) { return std::string(secret.view()); }

/// Whole seconds from now until `until`, 0 once it has passed.
std::uint64_t seconds_left(const AppState& state, Instant until) {
    auto left = until - state.now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

std::optional<std::string> attention(const AppState& state) {
    if (state.visit.idle_warning_shown)
        return ShownText(UiText::visit_idle_warning).english();
    if (auto waiting = step_up_attention(state)) return waiting;
    if (state.visit.guest_until) {
        auto left = *state.visit.guest_until - state.now();
        if (left <= std::chrono::seconds(300)) {
            double seconds = left <= Clock::duration::zero() ? 0.0 : std::chrono::duration<double>(left).count();
            auto minutes = static_cast<std::uint64_t>(std::ceil(std::floor(seconds) / 60.0));
            return ShownText(UiText::visit_guest_ends, {std::to_string(minutes)}).english();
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

Json session_json(const AppState& state) {
    const auto& visit = state.visit;
    Json out;
    out["guest"] = visit.guest_until.has_value();
    out["guestLeft"] = visit.guest_until ? Json(seconds_left(state, *visit.guest_until)) : Json(nullptr);
    out["idle"] = visit.idle_minutes;
    out["eggs"] = visit.egg_hours;
    out["idleChoices"] = {5, 15, 30, 60};
    out["eggChoices"] = {1, 6, 24, 72};
    out["attention"] = text_or_null(attention(state));
    out["notice"] = text_or_null(state.notice);
    out["idleSource"] = "none";
    return out;
}

/// Every sign-in by site and user, the numbers of those for the page shown, and the offer.
Json logins_json(const AppState& state) {
    const auto& items = state.visit.items;
    auto site = current_login_site(state);
    Json all = Json::array(), here = Json::array();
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
    return {{"on", history.on}, {"count", history.visits.size()}, {"recent", recent}};
}

Json crumbs_json(const AppState& state, std::uint64_t unsealed) {
    return {{"count", state.eggs.egg_count},
            {"unsealed", unsealed},
            {"oldest", state.eggs.first_egg_expiry ? Json(*state.eggs.first_egg_expiry) : Json(nullptr)},
            {"strict", state.phone.strict_mode},
            {"merged", state.visit.eggs_hatched}};
}

Json bookmarks_json(const AppState& state) {
    Json out = Json::array();
    for (const auto& b : state.visit.items.bookmarks) out.push_back({{"t", text(b.title)}, {"u", text(b.url)}});
    return out;
}

/// One {"i","n","s","r"} object per Briefcase file, "r" true while its bytes have not been fetched.
Json briefcase_json(const AppState& state) {
    Json out = Json::array();
    for (const auto& file : state.visit.briefcase.files)
        out.push_back({{"i", file.item_id}, {"n", text(file.name)}, {"s", file.size}, {"r", !file.bytes}});
    return out;
}

Json hood_json(const AppState& state) {
    const auto& privacy = state.privacy;
    Json out;
    out["fp"] = privacy.fingerprint_on;
    out["letterbox"] = privacy.letterbox_on;
    out["stripped"] = privacy.stripped_params->load();
    out["trackers"] = true;
    out["banners"] = privacy.banners_on;
    out["blocked"] = 0;
    out["checked"] = 0;
    out["listSize"] = privacy.filters->tracker_domains.size();
    out["listNote"] = privacy.list_note;
    out["phishList"] = privacy.filters->phish_hosts.size() + privacy.filters->phish_domains.size();
    out["phishCredit"] = privacy.filters->credit;
    out["phishBlocked"] =
        std::uint64_t{privacy.phish_blocked} + (privacy.proxy ? privacy.proxy->phishing_blocked->load() : 0);
    out["sensitive"] = sensitive_hosts(*privacy.sensitive_sites);
    out["site"] = text_or_null(hood_site(state));
    out["siteSensitive"] = current_site_is_sensitive(state);
    return out;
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

/// One of the local proxy's counters; 0 while no proxy runs.
Json proxy_figure(const AppState& state, core::ProxyCounter core::DohProxy::*figure) {
    return state.privacy.proxy ? ((*state.privacy.proxy).*figure)->load() : 0u;
}

Json portable_json(const AppState& state) {
    Json drives = Json::array();
    for (const auto& drive : state.drives.cached())
        drives.push_back({{"root", drive.root},
                          {"orva", drive.portable_id.has_value()},
                          {"pass", drive.opens_with_passphrase},
                          {"phone", drive.opens_with_phone},
                          {"mine", false}});
    return {{"drives", drives}, {"open", ""}, {"busy", state.portable_busy}, {"canCopy", false}};
}

Json diag_json(const AppState& state) {
    Json out;
    out["capture"] = state.visit.capture_blocked;
    out["app"] = std::string(kOrvaVersion);
    out["core"] = std::string(kOrvaVersion);
    out["webview"] = text_or_null(state.views.webview_version);
    out["items"] = state.items_received;
    out["bytes"] = state.bytes_received;
    out["profile"] = state.views.profile_note;
    out["blocked"] = state.privacy.pages_blocked;
    out["downloads"] = state.privacy.downloads_blocked;
    out["saved"] = state.visit.changes_saved;
    out["levels"] = Json::array();
    out["errors"] = state.errors.lines();
    out["route"] = nullptr;
    return out;
}

/// The UI's own "wallet/home" and "wallet/tabs" texts, as texts.
Json named_items_json(const AppState& state) {
    auto item = [&](std::string_view name) -> Json {
        auto found = state.visit.items.named.find(name);
        if (found == state.visit.items.named.end() || !found->second.text) return nullptr;
        return *found->second.text;
    };
    return {{"home", item("wallet/home")}, {"tabs", item("wallet/tabs")}};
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
        auto passkey = Json::parse(*screen.passkey, nullptr, false);
        if (!passkey.is_discarded()) out["passkey"] = std::move(passkey);
    }
    out["trusted"] = screen.trusted;
    return out;
}

std::string ui_state_json(const AppState& state) {
    std::uint64_t pending = 0, unsealed = 0;
    {
        std::lock_guard lock(state.visit.outbox->mutex);
        for (const auto& entry : state.visit.outbox->journal.entries) {
            pending += 1;
            if (!state.visit.sealed_changes.contains(entry.first)) unsealed += 1;
        }
    }
    const auto& display = state.visit.display_settings;
    Json j;
    j["session"] = session_json(state);
    j["logins"] = logins_json(state);
    j["history"] = history_json(state);
    j["link"] = link_text(state);
    j["look"] = state.visit.look;
    j["sas"] = text_or_null(state.visit.comparison_code);
    j["peer"] = state.visit.peer_label;
    j["lastPeer"] = state.phone.last_peer_label;
    j["url"] = state.visit.url;
    j["title"] = state.visit.title;
    j["pending"] = pending;
    j["crumbs"] = crumbs_json(state, unsealed);
    j["bookmarks"] = bookmarks_json(state);
    j["briefcase"] = briefcase_json(state);
    j["folders"] = state.visit.items.folders_text.value_or("");
    j["notes"] = {{"on", false}, {"list", Json::array()}};
    j["sim"] = sim_panel_json(state);
    j["hood"] = hood_json(state);
    j["pair"] = pair_json(state);
    j["pocket"] = {{"closing", state.visit.close_started_at.has_value()}, {"exit", state.exit_after_close}};
    j["guard"] = {{"asked", nullptr},
                  {"cert", nullptr},
                  {"phish", text_or_null(state.privacy.phish_host)},
                  {"grants", Json::array()}};
    j["dns"] = {{"on", state.privacy.proxy.has_value()},
                {"resolver", std::string(core::kDohResolverLabel)},
                {"lookups", proxy_figure(state, &core::DohProxy::lookups)},
                {"failures", proxy_figure(state, &core::DohProxy::failures)}};
    j["tier"] = {{"set", nullptr},
                 {"on", false},
                 {"relayed", proxy_figure(state, &core::DohProxy::relayed)},
                 {"failures", proxy_figure(state, &core::DohProxy::relay_failures)}};
    j["relay"] = {
        {"url", state.phone.relay_url}, {"code", ""}, {"qr", ""}, {"expires", 0}, {"via", state.phone.relay_via}};
    j["portable"] = portable_json(state);
    j["cache"] = {{"on", false},
                  {"expires", 0},
                  {"pass", false},
                  {"logins", false},
                  {"applied", state.local_copy_applied},
                  {"needPass", false}};
    j["diag"] = diag_json(state);
    j["update"] = {{"version", std::string(kOrvaVersion)},
                   {"installed", false},
                   {"note", state.update_note},
                   {"ready", text_or_null(state.update_ready)},
                   {"previous", nullptr}};
    j["display"] = {{"lang", display ? Json(display->language == 1 ? "es" : "en") : Json(nullptr)},
                    {"size", display ? display->text_size : 100}};
    j["items"] = named_items_json(state);
    return script_json(j);
}

void ui_eval(AppState& state, const std::string& script) {
    if (state.views.ui_view) state.views.ui_view->run_script(script);
}

void push_state(AppState& state) {
    if (!state.views.ui_view) return;
    state.drives.drives(state.now());
    ui_eval(state, "orva.set(" + ui_state_json(state) + ")");
}

void ui_open(AppState& state, std::string_view panel) { ui_eval(state, "orva.open(" + json_string(panel) + ")"); }

void ui_toast(AppState& state, const ShownText& message) {
    ui_eval(state, "orva.toast(" + json_string(message.english()) + "," + message.json() + ")");
}

}  // namespace orva::desktop
