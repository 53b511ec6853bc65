// A web engine that draws nothing and records every call, for the shell's tests. Tests fire the
// views' handlers themselves and answer scripts by hand.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/web_view.hpp"

namespace orva::desktop {

struct FakeScript {
    std::string script;
    ScriptDone done;
};

class FakeWebView : public WebView {
public:
    FakeWebView(std::string name, std::shared_ptr<std::vector<std::string>> log)
        : name_(std::move(name)), log_(std::move(log)) {}
    ~FakeWebView() override;

    void load_uri(const std::string& uri) override;
    void load_html(const std::string& html) override;
    void reload() override;
    void run_script(const std::string& script, ScriptDone done) override;
    std::optional<std::string> current_uri() const override { return uri; }
    void set_bounds(const ViewRect& rect) override;
    void set_visible(bool on) override;
    void focus() override;
    void set_zoom(double factor) override;
    std::optional<double> rasterization_scale() const override { return scale; }
    EngineResult<void> read_cookies(CookiesDone done) override;
    EngineResult<void> add_cookie(const WebCookie& cookie) override;
    EngineResult<void> delete_all_cookies() override;
    EngineResult<void> clear_browsing_data(ClearDone done) override;
    /// Answers the oldest waiting cookie read with `answer`; false when none waits.
    bool answer_cookie_read(EngineResult<std::vector<WebCookie>> answer);

    std::optional<std::string> uri;
    std::string html;
    ViewRect bounds;
    bool visible = true;
    std::optional<double> scale;
    std::deque<FakeScript> scripts;  // every script run, oldest first
    /// The view's cookies: added ones replace a cookie with the same name, domain and path.
    std::vector<WebCookie> cookies;
    /// Off: a read is answered at once with `cookies`. On: reads wait for `answer_cookie_read`.
    bool hold_cookie_reads = false;
    std::deque<CookiesDone> cookie_reads;  // reads not yet answered
    /// Off: a clear of browsing data reports success at once. On: clears wait in `clears`.
    bool hold_clears = false;
    std::deque<ClearDone> clears;  // clears of browsing data not yet answered
    /// When set, every cookie and browsing-data call fails with it.
    std::optional<EngineError> fail_cookies;

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> log_;
};

class FakeEngine : public Engine {
public:
    std::pair<std::uint32_t, std::uint32_t> client_size() const override { return size; }
    double scale_factor() const override { return scale; }
    void hide_window() override;
    EngineResult<std::unique_ptr<WebView>> create_page_view(PageViewSetup setup) override;
    EngineResult<std::unique_ptr<WebView>> create_ui_view(UiViewSetup setup) override;
    std::optional<std::string> version() const override { return "fake 1.0"; }

    std::pair<std::uint32_t, std::uint32_t> size{1240, 820};
    double scale = 1.0;
    bool window_hidden = false;
    std::optional<EngineError> fail_page, fail_ui;
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    PageViewSetup page_setup;
    UiViewSetup ui_setup;
    FakeWebView* page = nullptr;  // valid while the shell holds the view
    FakeWebView* ui = nullptr;
};

}  // namespace orva::desktop
