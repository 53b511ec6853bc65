#include "app/state_push.hpp"

#include "commands/sim_commands.hpp"

#include <cmath>

#include "privacy/doh.hpp"
#include "privacy/filters.hpp"
#include "link/link.hpp"
#include "visit/step_up.hpp"
#include "visit/wallet_writes.hpp"
#include "app/script_json.hpp"

namespace orva::desktop {

namespace {

std::string text_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
std::string boolean(bool value) { return value ? "true" : "false"; }
std::string number(std::uint64_t value) { return std::to_string(value); }

/// Whole seconds from now until `until`, 0 once it has passed.
std::uint64_t seconds_left(const AppState& state, Instant until) {
    auto left = until - state.now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

std::optional<std::string> attention(const AppState& state) {
    if (state.visit.idle_warning_shown)
        return "Your Wallet closes in a minute: this computer has not been used for a while.";
    if (auto waiting = step_up_attention(state)) return waiting;
    if (state.visit.guest_until) {
        auto left = *state.visit.guest_until - state.now();
        if (left <= std::chrono::seconds(300)) {
            double seconds = left <= Clock::duration::zero() ? 0.0 : std::chrono::duration<double>(left).count();
            auto minutes = static_cast<std::uint64_t>(std::ceil(std::floor(seconds) / 60.0));
            return "Guest session: it ends in " + std::to_string(minutes) + " min.";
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

}  // namespace

std::string ui_state_json(const AppState& state) {
    std::string guest_left = state.visit.guest_until ? number(seconds_left(state, *state.visit.guest_until)) : "null";
    std::vector<std::string> errors(state.errors.lines().begin(), state.errors.lines().end());
    for (auto& line : errors) line = json_string(line);
    std::string display_lang = "null";
    if (state.visit.display_settings) display_lang = state.visit.display_settings->language == 1 ? "\"es\"" : "\"en\"";
    std::uint64_t display_size = state.visit.display_settings ? state.visit.display_settings->text_size : 100;

    std::string j;
    j.reserve(4096);
    j += "{\"session\":{\"guest\":" + boolean(state.visit.guest_until.has_value());
    j += ",\"guestLeft\":" + guest_left;
    j += ",\"idle\":" + number(state.visit.idle_minutes);
    j += ",\"eggs\":" + number(state.visit.egg_hours);
    j += ",\"idleChoices\":[5,15,30,60],\"eggChoices\":[1,6,24,72]";
    j += ",\"attention\":" + text_or_null(attention(state));
    j += ",\"notice\":" + text_or_null(state.notice);
    j += ",\"idleSource\":\"none\"}";
    j += ",\"logins\":" + logins_ui_json(state);
    j += ",\"history\":" + history_ui_json(state);
    j += ",\"link\":" + json_string(link_text(state));
    j += ",\"look\":" + json_string(state.visit.look);
    j += ",\"sas\":" + text_or_null(state.visit.comparison_code);
    j += ",\"peer\":" + json_string(state.visit.peer_label);
    j += ",\"lastPeer\":" + json_string(state.phone.last_peer_label);
    j += ",\"url\":" + json_string(state.visit.url);
    j += ",\"title\":" + json_string(state.visit.title);
    std::uint64_t pending = 0, unsealed = 0;
    {
        std::lock_guard lock(state.visit.outbox->mutex);
        for (const auto& entry : state.visit.outbox->journal.entries) {
            pending += 1;
            if (!state.visit.sealed_changes.contains(entry.first)) unsealed += 1;
        }
    }
    j += ",\"pending\":" + number(pending);
    j += ",\"crumbs\":{\"count\":" + number(state.eggs.egg_count);
    j += ",\"unsealed\":" + number(unsealed);
    j += ",\"oldest\":" + (state.eggs.first_egg_expiry ? number(*state.eggs.first_egg_expiry) : std::string("null"));
    j += ",\"strict\":" + boolean(state.phone.strict_mode);
    j += ",\"merged\":" + number(state.visit.eggs_hatched) + "}";
    j += ",\"bookmarks\":" + bookmarks_ui_json(state) + ",\"briefcase\":" + briefcase_items_json(state);
    j += ",\"folders\":" + json_string(state.visit.items.folders_text.value_or(""));
    j += ",\"notes\":{\"on\":false,\"list\":[]}";
    j += ",\"sim\":" + sim_panel_json(state);
    j += ",\"hood\":{\"fp\":" + boolean(state.privacy.fingerprint_on);
    j += ",\"letterbox\":" + boolean(state.privacy.letterbox_on);
    j += ",\"stripped\":" + number(state.privacy.stripped_params->load()) + ",\"trackers\":true";
    j += ",\"banners\":" + boolean(state.privacy.banners_on);
    j += ",\"blocked\":0,\"checked\":0,\"listSize\":" + number(state.privacy.filters->tracker_domains.size());
    j += ",\"listNote\":" + json_string(state.privacy.list_note);
    j += ",\"phishList\":" +
         number(state.privacy.filters->phish_hosts.size() + state.privacy.filters->phish_domains.size());
    j += ",\"phishCredit\":" + json_string(state.privacy.filters->credit);
    j += ",\"phishBlocked\":" + number(std::uint64_t{state.privacy.phish_blocked} +
                                       (state.privacy.proxy ? state.privacy.proxy->phishing_blocked->load() : 0));
    j += ",\"sensitive\":" + sensitive_list_json(state);
    j += ",\"site\":" + text_or_null(hood_site(state));
    j += ",\"siteSensitive\":" + boolean(current_site_is_sensitive(state)) + "}";
    j += ",\"pair\":{\"pinned\":" + boolean(state.phone.pinned_phone_key.has_value());
    j += ",\"fp\":" +
         (state.phone.pinned_phone_key ? json_string(core::link_fingerprint(*state.phone.pinned_phone_key)) : "null");
    j += ",\"remember\":" + boolean(state.phone.remember_pairing);
    j += ",\"long\":" + boolean(state.phone.long_codes);
    j += ",\"recognized\":" + boolean(state.visit.phone_recognized);
    j += ",\"mismatch\":" + boolean(state.phone.phone_mismatch) + "}";
    j += ",\"pocket\":{\"closing\":" + boolean(state.visit.close_started_at.has_value());
    j += ",\"exit\":" + boolean(state.exit_after_close) + "}";
    j += ",\"guard\":{\"asked\":null,\"cert\":null";
    j += ",\"phish\":" + text_or_null(state.privacy.phish_host);
    j += ",\"grants\":[]}";
    j += ",\"dns\":{\"on\":" + boolean(state.privacy.proxy.has_value());
    j += ",\"resolver\":" + json_string(core::kDohResolverLabel);
    j += ",\"lookups\":" + number(state.privacy.proxy ? state.privacy.proxy->lookups->load() : 0);
    j += ",\"failures\":" + number(state.privacy.proxy ? state.privacy.proxy->failures->load() : 0) + "}";
    j += ",\"tier\":{\"set\":null,\"on\":false";
    j += ",\"relayed\":" + number(state.privacy.proxy ? state.privacy.proxy->relayed->load() : 0);
    j += ",\"failures\":" + number(state.privacy.proxy ? state.privacy.proxy->relay_failures->load() : 0) + "}";
    j += ",\"relay\":{\"url\":" + json_string(state.phone.relay_url);
    j += ",\"code\":\"\",\"qr\":\"\",\"expires\":0";
    j += ",\"via\":" + boolean(state.phone.relay_via) + "}";
    std::vector<std::string> drives;
    for (const auto& drive : state.drives.cached())
        drives.push_back("{\"root\":" + json_string(drive.root) + ",\"orva\":" + boolean(drive.portable_id.has_value()) +
                         ",\"pass\":" + boolean(drive.opens_with_passphrase) +
                         ",\"phone\":" + boolean(drive.opens_with_phone) + ",\"mine\":false}");
    j += ",\"portable\":{\"drives\":" + json_list(drives) + ",\"open\":\"\"";
    j += ",\"busy\":" + boolean(state.portable_busy);
    j += ",\"canCopy\":false}";
    j += ",\"cache\":{\"on\":false,\"expires\":0,\"pass\":false,\"logins\":false";
    j += ",\"applied\":" + number(state.local_copy_applied);
    j += ",\"needPass\":false}";
    j += ",\"diag\":{\"capture\":" + boolean(state.visit.capture_blocked);
    j += ",\"app\":\"0.1.0\",\"core\":\"0.1.0\"";
    j += ",\"webview\":" + text_or_null(state.views.webview_version);
    j += ",\"items\":" + number(state.items_received);
    j += ",\"bytes\":" + number(state.bytes_received);
    j += ",\"profile\":" + json_string(state.views.profile_note);
    j += ",\"blocked\":" + number(state.privacy.pages_blocked);
    j += ",\"downloads\":" + number(state.privacy.downloads_blocked);
    j += ",\"saved\":" + number(state.visit.changes_saved);
    j += ",\"levels\":[]";
    j += ",\"errors\":" + json_list(errors);
    j += ",\"route\":null}";
    j += ",\"update\":{\"version\":\"0.1.0\",\"installed\":false";
    j += ",\"note\":" + json_string(state.update_note);
    j += ",\"ready\":" + text_or_null(state.update_ready);
    j += ",\"previous\":null}";
    j += ",\"display\":{\"lang\":" + display_lang;
    j += ",\"size\":" + number(display_size) + "}";
    j += ",\"items\":" + named_items_ui_json(state) + "}";
    return j;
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

void ui_toast(AppState& state, std::string_view message) {
    ui_eval(state, "orva.toast(" + json_string(message) + ")");
}

}  // namespace orva::desktop
