/*
 * Records the calls that act on a window or its views as lines of text and keeps their latest
 * values in public fields. The engine gives both views its own log, so window, page and ui lines
 * stand in one order of calls. Scripts are only stored with their callbacks, while cookie reads
 * and clears are answered inside the call or queued, depending on the hold flags.
 */
#include "support/fake_engine.hpp"

#include <sstream>

namespace orva::desktop {

// The log is shared with the engine, so this line can still be read once the view is gone and
// shows when it was destroyed among the other calls.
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
    scripts.push_back({script, std::move(done)});
    // The log line keeps at most the first 40 characters; the whole script is in `scripts`.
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

EngineResult<void> FakeWebView::read_cookies(CookiesDone done) {
    log_->push_back(name_ + ".read_cookies");
    // The call is logged before it fails, and `done` is then neither called nor kept. The error is
    // copied out, so later calls fail too until the test clears the field.
    if (fail_cookies) return std::unexpected(*fail_cookies);
    if (!hold_cookie_reads) {
        // Runs before this function returns, so the caller must be ready for its callback during
        // the call itself.
        done(cookies);
        return {};
    }
    cookie_reads.push_back(std::move(done));
    return {};
}

EngineResult<void> FakeWebView::add_cookie(const WebCookie& cookie) {
    log_->push_back(name_ + ".add_cookie " + std::string(cookie.name.view()));
    if (fail_cookies) return std::unexpected(*fail_cookies);
    // A replaced cookie moves to the end: with a and b stored, adding a again leaves b, a.
    std::erase_if(cookies, [&](const WebCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    cookies.push_back(cookie);
    return {};
}

EngineResult<void> FakeWebView::delete_all_cookies() {
    log_->push_back(name_ + ".delete_cookies");
    if (fail_cookies) return std::unexpected(*fail_cookies);
    cookies.clear();
    return {};
}

EngineResult<void> FakeWebView::clear_browsing_data(ClearDone done) {
    log_->push_back(name_ + ".clear_data");
    if (fail_cookies) return std::unexpected(*fail_cookies);
    // The cookies go at once even when the clear is held; only the report of success waits.
    cookies.clear();
    if (!hold_clears) {
        if (done) done(true);
        return {};
    }
    clears.push_back(std::move(done));
    return {};
}

bool FakeWebView::answer_cookie_read(EngineResult<std::vector<WebCookie>> answer) {
    if (cookie_reads.empty()) return false;
    // Taken off the queue before it is called, so a callback that starts another read appends to a
    // queue that no longer holds this one.
    auto done = std::move(cookie_reads.front());
    cookie_reads.pop_front();
    if (done) done(std::move(answer));
    return true;
}

void FakeEngine::hide_window() {
    window_hidden = true;
    log->push_back("window.hide");
}

EngineResult<std::unique_ptr<WebView>> FakeEngine::create_page_view(PageViewSetup setup) {
    log->push_back("create page proxy=" + std::to_string(setup.proxy_port));
    // A refused creation leaves the setup and view pointer of the previous one in place.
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
    // Set directly, so the first page adds no load_html line to the log. It is read from
    // `ui_setup` because `setup` has been moved from.
    view->html = ui_setup.html;
    view->uri = "about:blank";
    ui = view.get();
    return view;
}

}  // namespace orva::desktop
