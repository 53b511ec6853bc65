/*
 * Stands in for the real engine: the views draw nothing, and each call is written as a line into
 * one log that the engine shares with the views it makes. Since they all append to that log, it
 * shows the order of calls across the page view, the ui view and the window. The last address,
 * text, bounds and setup are kept in plain fields to be read back.
 */
#include "engine/fake_engine.hpp"

#include <sstream>

namespace orva::desktop {

FakeWebView::~FakeWebView() { log_->push_back(name_ + ".closed"); }

void FakeWebView::load_uri(const std::string& target) {
    uri = target;
    log_->push_back(name_ + ".load_uri " + target);
}

void FakeWebView::load_html(const std::string& text) {
    html = text;
    log_->push_back(name_ + ".load_html");
}

void FakeWebView::reload() { log_->push_back(name_ + ".reload"); }

void FakeWebView::run_script(const std::string& script, ScriptDone done) {
    // The callback is stored and not called here, so whoever holds the view decides when a script
    // finishes. The log line keeps only the first 40 characters; the whole script is in `scripts`.
    scripts.push_back({script, std::move(done)});
    log_->push_back(name_ + ".run_script " + script.substr(0, 40));
}

void FakeWebView::set_bounds(const ViewRect& rect) {
    bounds = rect;
    std::ostringstream line;
    line << name_ << ".bounds " << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
    log_->push_back(line.str());
}

void FakeWebView::set_visible(bool on) {
    visible = on;
    log_->push_back(name_ + (on ? ".show" : ".hide"));
}

void FakeWebView::focus() { log_->push_back(name_ + ".focus"); }

void FakeWebView::set_zoom(double factor) { log_->push_back(name_ + ".zoom " + std::to_string(factor)); }

void FakeEngine::hide_window() {
    window_hidden = true;
    log->push_back("window.hide");
}

EngineResult<std::unique_ptr<WebView>> FakeEngine::create_page_view(PageViewSetup setup) {
    log->push_back("create page proxy=" + std::to_string(setup.proxy_port));
    // The attempt is logged before this check, so a failed creation still shows in the log, while
    // `page_setup` and `page` keep their earlier values.
    if (fail_page) return std::unexpected(*fail_page);
    page_setup = std::move(setup);
    auto view = std::make_unique<FakeWebView>("page", log);
    view->uri = "about:blank";
    page = view.get();
    return view;
}

EngineResult<std::unique_ptr<WebView>> FakeEngine::create_ui_view(UiViewSetup setup) {
    log->push_back("create ui");
    if (fail_ui) return std::unexpected(*fail_ui);
    ui_setup = std::move(setup);
    auto view = std::make_unique<FakeWebView>("ui", log);
    view->html = ui_setup.html;
    view->uri = "about:blank";
    // The caller owns the view; this plain pointer is valid only while the caller keeps it.
    ui = view.get();
    return view;
}

}  // namespace orva::desktop
