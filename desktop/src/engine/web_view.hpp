// What the shell needs of a web engine: a window holding two web views, scripts with results,
// a message channel from the UI page, navigation decisions and one custom scheme. The WebKitGTK
// backend and the recording fake used by the tests both implement it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"

namespace orva::desktop {

/// An error of the web engine, as its own text.
using EngineError = std::string;
template <typename T>
using EngineResult = std::expected<T, EngineError>;

/// A rectangle in logical pixels.
struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewRect&) const = default;
};

/// The result of a script: its JSON text, or the engine's error text when it failed or threw.
struct ScriptResult {
    bool ok = false;
    std::string text;
};
using ScriptDone = std::function<void(ScriptResult)>;

/// One cookie of a view's profile; its texts wipe themselves.
struct WebCookie {
    enum class SameSite : std::uint8_t { Unset, Lax, Strict, None };
    core::SecretString name;
    core::SecretString value;
    core::SecretString domain;
    core::SecretString path;
    /// Unix seconds; none for a cookie that ends with the session.
    std::optional<std::int64_t> expires;
    bool secure = false;
    bool http_only = false;
    SameSite same_site = SameSite::Unset;
};

/// Every cookie of a view's profile, in the engine's order, or the engine's error.
using CookiesDone = std::function<void(EngineResult<std::vector<WebCookie>>)>;
/// Whether clearing a view's browsing data worked.
using ClearDone = std::function<void(bool ok)>;

/// One web view, owned by the shell; dropping it closes it.
class WebView {
public:
    virtual ~WebView() = default;
    virtual void load_uri(const std::string& uri) = 0;
    virtual void load_html(const std::string& html) = 0;
    virtual void reload() = 0;
    /// Runs the script in the main frame; `done`, when given, is called on the UI thread.
    virtual void run_script(const std::string& script, ScriptDone done = {}) = 0;
    /// The address shown now, or none when the view cannot tell.
    virtual std::optional<std::string> current_uri() const = 0;
    virtual void set_bounds(const ViewRect& rect) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void focus() = 0;
    virtual void set_zoom(double factor) = 0;
    /// Physical pixels per logical pixel at which the view draws, or none.
    virtual std::optional<double> rasterization_scale() const = 0;

    // The cookies and browsing data of the view's own profile. Completions run on the UI thread.
    /// Starts reading every cookie; `done` gets them. An error when the read cannot start.
    virtual EngineResult<void> read_cookies(CookiesDone done) {
        (void)done;
        return std::unexpected("this web view keeps no cookies");
    }
    /// Adds one cookie, replacing the one with the same name, domain and path.
    virtual EngineResult<void> add_cookie(const WebCookie& cookie) {
        (void)cookie;
        return std::unexpected("this web view keeps no cookies");
    }
    /// Deletes every cookie.
    virtual EngineResult<void> delete_all_cookies() { return std::unexpected("this web view keeps no cookies"); }
    /// Starts clearing all browsing data, cookies included; `done`, when given, hears whether it worked.
    virtual EngineResult<void> clear_browsing_data(ClearDone done) {
        (void)done;
        return std::unexpected("this web view keeps no browsing data");
    }
};

/// A media request of the ui view (its target and headers) and the way to answer it (once).
struct MediaRequestData {
    std::string uri;
    std::map<std::string, std::string> headers;
};
class MediaResponder {
public:
    virtual ~MediaResponder() = default;
    virtual void respond(std::uint16_t status, const std::string& reason,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string body) = 0;
};

struct PageProtections;

struct PageViewSetup {
    std::filesystem::path profile_folder;
    /// Every request of the page view goes to http://127.0.0.1:<port>, loopback included.
    std::uint16_t proxy_port = 9;
    /// The password the page view presents to the proxy as user "orva" when asked (none: none).
    core::SecretString proxy_password;
    std::string main_frame_script;
    ViewRect bounds;
    std::function<bool(const std::string& uri)> on_navigation;
    std::function<void(const std::string& uri)> on_new_window;
    std::function<void(const std::string& uri)> on_download;
    std::function<void(bool finished)> on_load;
    std::function<void(const std::string& title)> on_title;
    /// The request filter, page scripts and guard; none leaves the view without them.
    std::shared_ptr<PageProtections> protections;
};

/// A key with the modifiers held, the key named as the page's keyboard events name it ("l", "F5",
/// "ArrowLeft").
struct KeyChord {
    bool ctrl = false;
    bool alt = false;
    std::string key;
    bool operator==(const KeyChord&) const = default;
};

struct UiViewSetup {
    std::filesystem::path profile_folder;
    std::string html;
    ViewRect bounds;
    /// Keys that go to the ui view while the page view has the focus, held with exactly these
    /// modifiers: the browser's keys, which the UI page handles.
    std::vector<KeyChord> forwarded_keys;
    /// The colour the window shows around and behind the views ("#0f172a"); empty: the toolkit's.
    std::string window_colour;
    /// The posting page's address and the posted text.
    std::function<void(const std::string& source, const std::string& text)> on_message;
    std::function<bool(const std::string& uri)> on_navigation;
};

/// The main window and the engine that makes web views inside it.
class Engine {
public:
    virtual ~Engine() = default;
    /// The client area in physical pixels.
    virtual std::pair<std::uint32_t, std::uint32_t> client_size() const = 0;
    /// Physical pixels per logical pixel of the window.
    virtual double scale_factor() const = 0;
    virtual void hide_window() = 0;
    virtual EngineResult<std::unique_ptr<WebView>> create_page_view(PageViewSetup setup) = 0;
    virtual EngineResult<std::unique_ptr<WebView>> create_ui_view(UiViewSetup setup) = 0;
    /// The engine's version text, or none.
    virtual std::optional<std::string> version() const = 0;
    /// The name of the X display the window shows on; none when the window is not on X11.
    virtual std::optional<std::string> x11_display() const { return std::nullopt; }
};

}  // namespace orva::desktop
