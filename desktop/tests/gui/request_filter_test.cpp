// ctest-labels: gui
// The page view's request filter on the real engine: a tracker a page asks for gets 403 "Blocked
// by Orva Rivu" from inside the engine and the counts rise; web sockets and trailing-dot hosts are
// refused too; a frame's address loses its tracking parameters without moving the page; a page
// address of its own is cleaned in place, a form sent by POST keeps its body; only the typed
// local page reaches the local network; a sensitive site in a frame holds back that frame alone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/page_protection.hpp"
#include "privacy/local_guard.hpp"
#include "visit/sensitive_sites.hpp"
#include "app/privacy.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/sim_window.hpp"
#include "support/xvfb.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kPages = {
    {"/tracker.html",
     "<!doctype html><title>Tracker</title><script>window.done=fetch('http://www.google-analytics.com/collect?v=1')"
     ".then(function(r){return r.status+' '+r.statusText},function(e){return 'failed '+e})</script>"},
    {"/sockets.html",
     "<!doctype html><title>Sockets</title><script>function open(u){try{new WebSocket(u);return 'opened'}"
     "catch(e){return e.name}}</script>"},
    {"/framed.html",
     "<!doctype html><title>Framed</title><iframe id=f src=\"/frame.html?utm_source=news&amp;a=1\"></iframe>"},
    {"/frame.html", "<!doctype html><title>Frame</title><p>inside"},
    {"/own.html", "<!doctype html><title>Own</title><p>own"},
    {"/form.html", "<!doctype html><title>Form</title><form id=f method=post><input name=k value=v></form>"},
    {"/posted.html", "<!doctype html><title>Posted</title>"},
    {"/other.html", "<!doctype html><title>Other</title><p>from another local host"},
    {"/sensitive-frame.html",
     "<!doctype html><title>Sensitive frame</title><iframe src=\"http://localhost:PORT/frame.html\"></iframe>"},
};

/// A forward proxy that serves the test pages for any http address, and a plain page for
/// anything else it is asked (a tracker that got through would show here).
PageReply test_page(const std::string& line) {
    auto space = line.find(' ');
    auto target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    auto path_at = target.find('/', target.find("//") + 2);
    auto path = target.substr(path_at, target.find('?', path_at) - path_at);
    if (line.starts_with("POST ")) return {"200 OK", kPages.at("/posted.html"), {}, true};
    if (auto page = kPages.find(path); page != kPages.end()) {
        std::string body = page->second;
        if (auto at = body.find("PORT"); at != std::string::npos)
            body.replace(at, 4,
                         target.substr(target.rfind(':', path_at) + 1, path_at - target.rfind(':', path_at) - 1));
        return {"200 OK", body};
    }
    return {"200 OK", "tracked", {"Access-Control-Allow-Origin: *"}};
}

class RequestFilter : public SimWindowTest {
protected:
    RequestFilter() : SimWindowTest("request-filter") {}

    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 20s) {
        return pump_until(done, limit);
    }
    /// Opens an address as the owner would by typing it.
    void type_address(AppState& state, const std::string& address, const std::string& title) {
        core::remember_typed_local_host(state.privacy.local_rule, address);
        state.views.page_view->load_uri(address);
        ASSERT_TRUE(pump([&] { return state.visit.title == title; })) << state.visit.title;
    }

    // The page view's proxy: it outlives the shell.
    std::optional<PageServer> proxy;
};

TEST_F(RequestFilter, TrackersAreRefusedInsideTheEngineAndFramesAreDecidedOnTheirOwn) {
    proxy.emplace(test_page);
    ASSERT_NO_FATAL_FAILURE(open_shell_at_home(load_privacy_lists(),
                                               [&](AppState&) -> std::expected<std::uint16_t, std::string> {
                                                   return proxy->port();
                                               }));
    auto& state = *shell;
    ASSERT_TRUE(state.errors.lines().empty()) << state.errors.lines().front();
    std::string base = "http://127.0.0.1:" + std::to_string(proxy->port());

    // A tracker the page fetches is answered inside the engine: 403 with the refusal's reason,
    // nothing reaches the network, and the counts show it.
    type_address(state, base + "/tracker.html", "Tracker");
    std::string answer;
    ASSERT_TRUE(pump([&] {
        answer = page_result(state, "window.done.then(function(t){window.seen=t});window.seen||''");
        return answer != "\"\"";
    }));
    EXPECT_EQ(answer, "\"403 Blocked by Orva Rivu\"");
    EXPECT_EQ(proxy->count("google-analytics"), 0);
    ASSERT_TRUE(pump([&] { return page_filter_counts(state).blocked == 1; })) << page_filter_counts(state).blocked;
    EXPECT_GE(page_filter_counts(state).checked, 2u);  // the page and its fetch

    // The page's own host is first-party, so the same kind of request to it goes on.
    EXPECT_EQ(page_result(state, "fetch('/x').then(function(r){window.own=r.status});1"), "1");
    ASSERT_TRUE(pump([&] { return page_result(state, "window.own||0") == "200"; }));

    // Web sockets and hosts written with a trailing dot are refused the same way.
    type_address(state, base + "/sockets.html", "Sockets");
    EXPECT_EQ(page_result(state, "open('ws://www.google-analytics.com/live')"), "\"SecurityError\"");
    EXPECT_EQ(page_result(state, "open('wss://stats.google-analytics.com.:8443/live')"), "\"SecurityError\"");
    // The engine's own constructor is not within reach through the prototype either.
    EXPECT_EQ(page_result(state,
                          "open.call(null,'x')&&(function(){try{new WebSocket.prototype.constructor("
                          "'ws://www.google-analytics.com/');return 'opened'}catch(e){return e.name}})()"),
              "\"SecurityError\"");
    EXPECT_EQ(page_result(state,
                          "fetch('http://www.google-analytics.com./dot').then(function(r){window.dot=r.status});1"),
              "1");
    ASSERT_TRUE(pump([&] { return page_result(state, "window.dot||0") == "403"; }));
    EXPECT_EQ(proxy->count("google-analytics"), 0);

    // A frame whose address carries tracking parameters loads cleaned; the page stays where it is.
    int stripped_before = state.privacy.stripped_params->load();
    type_address(state, base + "/framed.html", "Framed");
    ASSERT_TRUE(pump([&] { return proxy->count("/frame.html") > 0; }));
    pump([] { return false; }, 500ms);
    EXPECT_EQ(proxy->count("utm_source"), 0);
    EXPECT_EQ(proxy->count("GET " + base + "/frame.html?a=1 "), 1);
    EXPECT_EQ(state.views.page_view->current_uri(), base + "/framed.html");
    EXPECT_EQ(state.visit.title, "Framed");
    EXPECT_GT(state.privacy.stripped_params->load(), stripped_before);

    // The page's own address is cleaned in place: no second load, no refusal.
    type_address(state, base + "/own.html?gclid=7&b=2#top", "Own");
    EXPECT_EQ(proxy->count("gclid"), 0);
    EXPECT_EQ(proxy->count("GET " + base + "/own.html?b=2 "), 1);
    EXPECT_EQ(state.views.page_view->current_uri(), base + "/own.html?b=2#top");

    // A form sent with POST goes with its body to the address the form script cleaned.
    type_address(state, base + "/form.html", "Form");
    page_result(state, "var f=document.getElementById('f');f.action='" + base +
                           "/posted.html?utm_medium=mail&k=1';f.submit();1");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Posted"; })) << state.visit.title;
    EXPECT_EQ(proxy->count("POST " + base + "/posted.html?k=1 "), 1);
    EXPECT_EQ(proxy->count("utm_medium"), 0);

    // Only the typed page reaches the local network: a page it links to on another local host
    // is refused inside the engine, and so are that page's requests.
    int other_before = proxy->count("/other.html");
    page_result(state, "location.href='http://localhost:" + std::to_string(proxy->port()) + "/other.html';1");
    pump([] { return false; }, 1500ms);
    EXPECT_EQ(proxy->count("/other.html"), other_before);
    EXPECT_NE(state.visit.title, "Other");
    EXPECT_FALSE(state.privacy.local_rule.local_targets_allowed->load());

    // A sensitive site in a frame is refused for that frame alone; as the page itself it is held
    // back for the phone, and opens once confirmed.
    replace_sensitive_hosts(*state.privacy.sensitive_sites, {"localhost"});
    type_address(state, base + "/sensitive-frame.html", "Sensitive frame");
    pump([] { return false; }, 800ms);
    EXPECT_EQ(proxy->count("//localhost:"), 0);
    EXPECT_EQ(state.views.page_view->current_uri(), base + "/sensitive-frame.html");
    EXPECT_EQ(state.visit.title, "Sensitive frame");
    std::string sensitive = "http://localhost:" + std::to_string(proxy->port()) + "/own.html";
    core::remember_typed_local_host(state.privacy.local_rule, sensitive);
    state.views.page_view->load_uri(sensitive);
    ASSERT_TRUE(pump([&] {
        return script_result(*state.views.ui_view,
                             "document.body.innerText.indexOf('localhost is a sensitive site')>=0", 5s) == "true";
    }));
    EXPECT_EQ(proxy->count("//localhost:"), 0);
    confirm_sensitive_site(*state.privacy.sensitive_sites, "localhost");
    type_address(state, sensitive, "Own");
    EXPECT_EQ(proxy->count("//localhost:"), 1);

    // With tracker blocking off the counts still see every request, and the tracker goes through.
    auto counts = page_filter_counts(state);
    state.privacy.protections->set_tracker_blocking(false);
    type_address(state, base + "/tracker.html", "Tracker");
    ASSERT_TRUE(pump([&] { return proxy->count("google-analytics") == 1; }));
    ASSERT_TRUE(pump([&] { return page_filter_counts(state).checked >= counts.checked + 2; }));
    EXPECT_EQ(page_filter_counts(state).blocked, counts.blocked);
}

}  // namespace
}  // namespace orva::desktop::test
