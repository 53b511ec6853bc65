// The two web views: the page view that shows sites through the local proxy, and the ui view
// that shows the built-in UI page. Also the callbacks they are given.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/state.hpp"

namespace orva::desktop {

/// What the UI page is made of: the built page with its places for the rest, the Spanish catalogue,
/// the home sites, the media origin its policy allows and the sharing script.
struct UiPageParts {
    std::string_view page_template;
    std::string_view catalogue;
    std::string_view home_sites;
    /// Where media plays from (`media_origin`); empty: from nowhere but the page's own blobs.
    std::string_view media_origin;
    std::string_view sharing_script;
};

/// The UI page as the ui view shows it: the catalogue and the home sites put in
/// (every "</" written as "<\/"), the media origin in its policy, the sharing script before the
/// first "</body>".
std::string assemble_ui_page(std::string_view media_origin);

/// The same from given parts (for tests).
std::string assemble_ui_page_from(const UiPageParts& parts);

/// The keys of a table of the browser's keys (ui/shortcuts.json: each action a list of
/// {"key":..,"ctrl":..,"alt":..}); an entry that does not read is left out.
std::vector<KeyChord> browser_keys_of(std::string_view table);

/// The page's background: the "--bg" colour of its ":root" rule, when it is written "#" and hex
/// digits; otherwise empty.
std::string page_window_colour(std::string_view page);

/// Makes both profile folders, starts the local proxy, then the page view and the ui view; the
/// error is that of a folder or of the engine.
EngineResult<void> build_web_views(AppState& state);

/// Starts the page view's proxy and gives its port; tests put in their own.
using ProxyStarter = std::function<std::expected<std::uint16_t, std::string>(AppState&)>;
EngineResult<void> build_web_views(AppState& state, const ProxyStarter& start_proxy);

/// Splits the posted text at its first line feed into command and argument and posts a
/// `UiMessage` with "<source>\0<command>".
void ipc_to_user_event(const UserEventSender& sender, const std::string& source, const std::string& text);

/// Allows the first navigation of the ui view, and later ones only once per setting of `reload`.
class UiNavigationGate {
public:
    explicit UiNavigationGate(std::shared_ptr<std::atomic<bool>> reload) : reload_(std::move(reload)) {}
    bool operator()(const std::string& uri);

private:
    std::shared_ptr<std::atomic<bool>> reload_;
    bool first_seen_ = false;
};

struct PageNavigationRules;

/// Decides a top-level navigation of the page view: cleaned of tracking parameters, safe, not
/// into the local network unless allowed, not a phishing host, not a sensitive site the phone has
/// not confirmed lately. Posts what the UI thread must know.
bool on_page_navigation(const UserEventSender& sender, const PageNavigationRules& rules, const std::string& uri);

}  // namespace orva::desktop
