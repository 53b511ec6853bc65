/*
 * Builds the page view and the ui view and supplies the callbacks that decide what they may load.
 * The build order carries data forward: the proxy's port goes into the page view's setup, and the
 * media server's origin into the text of the UI page. A folder or view that cannot be made ends
 * the build, while a failed proxy or media server is noted and the build goes on. The page view's
 * callbacks hold a copy of the loop's sender and report by posting events, and its navigation
 * callback runs a chain of checks where the first refusal decides.
 */
#include "app/web_views.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "app/addresses.hpp"
#include "app/embedded.hpp"
#include "app/loop.hpp"
#include "app/page_protection.hpp"
#include "app/privacy.hpp"
#include "engine/media_server.hpp"
#include "base/text.hpp"
#include "privacy/tracking.hpp"
#include "visit/page_answers.hpp"
#include "ui_text/shell_notes.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

/// Why the media endpoint did not start, as the media server writes it: the system's words stay a
/// value.
ShownValue media_failure(std::string_view text) {
    // A text that matches neither of these is still shown, as a plain value.
    static constexpr std::array kMedia{UiText::problem_media_not_made, UiText::problem_media_not_listening};
    if (auto shown = match_shown_text(text, kMedia)) return *shown;
    return std::string(text);
}

// In a script string "<\/" means the same as "</", but the HTML parser does not see an end tag in
// it. A "</script>" in the catalogue would otherwise cut the script off.
std::string escape_script_end(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The search goes on after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, since an empty text is found at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

}  // namespace

std::string assemble_ui_page_from(const UiPageParts& parts) {
    std::string page(parts.page_template);
    // The places are filled one after another over the whole page, so an inserted text must not
    // contain a place that is filled later.
    replace_all(page, "/*I18N_ES*/{}", escape_script_end(parts.catalogue));
    replace_all(page, "/*HOME_SITES*/{}", escape_script_end(parts.home_sites));
    // A policy source list may not be left empty; "'none'" alone would also refuse the blobs.
    replace_all(page, "%MEDIA_ORIGIN%", parts.media_origin.empty() ? "'self'" : parts.media_origin);
    // The first "</body>" cannot come from the catalogue or the home sites, whose "</" was escaped
    // above. A page without one is returned without the sharing script.
    if (auto body = page.find("</body>"); body != std::string::npos)
        page.replace(body, 7, "<script>" + std::string(parts.sharing_script) + "</script></body>");
    return page;
}

std::string assemble_ui_page(std::string_view media_origin) {
    return assemble_ui_page_from({.page_template = embedded::ui_page_template(),
                                  .catalogue = embedded::spanish_catalogue(),
                                  .home_sites = embedded::home_sites(),
                                  .media_origin = media_origin,
                                  .sharing_script = sharing_panel_script()});
}

std::vector<KeyChord> browser_keys_of(std::string_view table) {
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so leads to an empty list.
    auto parsed = nlohmann::json::parse(table, nullptr, false);
    std::vector<KeyChord> out;
    if (!parsed.is_object()) return out;
    // A flag that is missing or not a boolean counts as false: {"key":"t","ctrl":true} gives ctrl
    // without alt.
    auto flag = [](const nlohmann::json& chord, const char* name) {
        auto found = chord.find(name);
        return found != chord.end() && found->is_boolean() && found->get<bool>();
    };
    for (const auto& [action, chords] : parsed.items()) {
        if (!chords.is_array()) continue;
        for (const auto& chord : chords) {
            // The presence of "key" is tested first, because reading a missing key from a constant
            // JSON object is undefined.
            if (!chord.is_object() || !chord.contains("key") || !chord["key"].is_string()) continue;
            out.push_back({flag(chord, "ctrl"), flag(chord, "alt"), chord["key"].get<std::string>()});
        }
    }
    return out;
}

std::string page_window_colour(std::string_view page) {
    auto root = page.find(":root");
    if (root == std::string_view::npos) return "";
    auto open = page.find('{', root), close = page.find('}', root);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
    auto rule = page.substr(open + 1, close - open - 1);
    auto at = rule.find("--bg:");
    if (at == std::string_view::npos) return "";
    // With no ";" after the colour, the length wraps to a huge number and substr stops at the end
    // of the rule, so a last declaration without one is read too.
    auto value = core::trim_white_space(rule.substr(at + 5, rule.find(';', at) - at - 5));
    // Four to nine characters cover "#abc" up to "#aabbccdd"; names and functions such as "white"
    // or "rgb(...)" give an empty result.
    bool hex = value.size() >= 4 && value.size() <= 9 && value.front() == '#' &&
               value.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    return hex ? std::string(value) : "";
}

void ipc_to_user_event(const UserEventSender& sender, const std::string& source, const std::string& text) {
    auto parts = split_ui_message(text);
    std::string message = source;
    // Pushed as a character, because appending the literal "\0" would add nothing.
    message.push_back('\0');
    message += parts.command;
    sender.post(event::UiMessage{std::move(message), std::string(parts.argument)});
}

bool UiNavigationGate::operator()(const std::string&) {
    if (!first_seen_) {
        first_seen_ = true;
        return true;
    }
    // Reading and clearing in one atomic step lets one setting of the flag pass one navigation
    // only. The first navigation returns earlier and does not use the flag up.
    return reload_->exchange(false);
}

// True lets the navigation go on. Each refusal posts one event and returns at once, so the
// recording of the navigation and of its host below happens only for an allowed address.
bool on_page_navigation(const UserEventSender& sender, const PageNavigationRules& rules, const std::string& uri) {
    // An engine with the page protections cleans addresses and holds back sensitive sites per
    // frame, and moves the local-network rights at the commit; without it, this does.
    bool engine_decides = rules.protections && rules.protections->backend;
    // The address with tracking parameters is not loaded; the cleaned one is posted to be opened
    // in its place.
    if (auto cleaned = engine_decides ? std::nullopt : core::strip_tracking_params(uri)) {
        sender.post(event::OpenUrl{*cleaned});
        rules.stripped->fetch_add(1);
        return false;
    }
    if (!is_safe_url(uri)) {
        sender.post(event::BlockedHttp{});
        return false;
    }
    // An address without a readable host counts as the empty host, which skips the phishing
    // lookup.
    std::string host = core::host_of_url(uri).value_or("");
    if (!core::local_navigation_allowed(rules.local_rule, host)) {
        sender.post(event::BlockedLocal{});
        return false;
    }
    if (!host.empty() && core::is_phishing_host(*rules.filters, host)) {
        sender.post(event::PhishBlocked{host});
        return false;
    }
    if (rules.sensitive && !engine_decides)
        if (auto site = sensitive_site_to_confirm(*rules.sensitive, uri)) {
            sender.post(event::SensitiveSite{std::move(*site), uri});
            return false;
        }
    if (!engine_decides) core::note_top_level_navigation(rules.local_rule, host);
    {
        // The host is shared through page_host, so it is written under that object's mutex, which
        // is released before the return.
        std::lock_guard lock(rules.page_host->mutex);
        rules.page_host->host = host;
    }
    return true;
}

EngineResult<void> build_web_views(AppState& state) { return build_web_views(state, start_local_proxy); }

EngineResult<void> build_web_views(AppState& state, const ProxyStarter& start_proxy) {
    auto ui_folder = create_profile_folder(state.views.profiles, "ui");
    if (!ui_folder)
        return std::unexpected("could not create the ui profile folder (" + ui_folder.error().display() + ")");
    state.views.ui_profile_folder = std::move(*ui_folder);
    auto page_folder = create_profile_folder(state.views.profiles, "page");
    if (!page_folder)
        return std::unexpected("could not create the page profile folder (" + page_folder.error().display() + ")");
    state.views.page_profile_folder = std::move(*page_folder);

    auto [width, height] = window_inner_size(state);

    // The page view gets this port when the proxy does not start, so it is set up with a proxy
    // port in either case. proxy_port in the state changes only on success.
    std::uint16_t port = 9;
    if (auto started = start_proxy(state)) {
        state.privacy.proxy_port = *started;
        port = *started;
    } else {
        note_error(state, ShownText(UiText::problem_dns_not_started, {failure_value(started.error())}));
    }

    PageViewSetup page;
    page.profile_folder = state.views.page_profile_folder.path();
    page.proxy_port = port;
    page.proxy_password = state.privacy.proxy_password;
    page.main_frame_script = page_main_frame_script();
    // The page begins 56 below the top edge. A window 600 high leaves it 544, and one lower than
    // 56 gives 0 instead of a negative height.
    page.bounds = {0, 56, width, std::max(height - 56, 0.0)};
    auto sender = state.loop_sender;
    state.privacy.protections = make_page_protections(state);
    page.protections = state.privacy.protections;
    // The rules are taken once, here, and live in the callback; later changes reach it only
    // through the objects the rules point to.
    page.on_navigation = [sender, rules = page_navigation_rules(state)](const std::string& uri) {
        return on_page_navigation(sender, rules, uri);
    };
    page.on_new_window = [sender](const std::string& uri) { sender.post(event::OpenUrl{uri}); };
    page.on_download = [sender](const std::string&) { sender.post(event::DownloadBlocked{}); };
    page.on_load = [sender](bool finished) { sender.post(event::PageLoaded{finished}); };
    page.on_title = [sender](const std::string& title) { sender.post(event::PageTitle{title}); };
    auto page_view = state.engine->create_page_view(std::move(page));
    if (!page_view) return std::unexpected(page_view.error());
    state.views.page_view = std::move(*page_view);

    // Briefcase audio and video play from a loopback endpoint of this run: the page's policy
    // and every media address name its one origin.
    auto media = MediaServer::start([sender](MediaRequestData request, std::unique_ptr<MediaResponder> responder) {
        sender.post(event::MediaRequest{std::move(request), std::shared_ptr<MediaResponder>(std::move(responder))});
    });
    if (media) {
        // The origin must be read before the next line moves the server away.
        state.views.media_origin = (*media)->origin();
        state.views.media_server = std::move(*media);
    } else {
        note_error(state, ShownText(UiText::problem_media_not_started, {media_failure(media.error())}));
    }

    UiViewSetup ui;
    ui.profile_folder = state.views.ui_profile_folder.path();
    // Has to follow the media server's start, since the page's policy names the origin. After a
    // failed start the origin is not set here, and an empty one becomes 'self'.
    ui.html = assemble_ui_page(state.views.media_origin);
    ui.bounds = {0, 0, width, std::max(height, 0.0)};
    ui.forwarded_keys = browser_keys_of(embedded::browser_keys());
    // Reads the assembled page, so it must run before the setup is moved into create_ui_view.
    ui.window_colour = page_window_colour(ui.html);
    ui.on_message = [sender](const std::string& source, const std::string& text) {
        ipc_to_user_event(sender, source, text);
    };
    // The gate shares this flag with the state: setting it there lets one more navigation of the
    // ui view through.
    ui.on_navigation = UiNavigationGate(state.views.ui_reload_allowed);
    auto ui_view = state.engine->create_ui_view(std::move(ui));
    if (!ui_view) return std::unexpected(ui_view.error());
    state.views.ui_view = std::move(*ui_view);
    state.views.overlay = true;
    // Comes last, when both views are in the state.
    layout_views(state);
    return {};
}

}  // namespace orva::desktop
