// ctest-labels: gui
// The shell on the real engine: the owner types the address of a site on this computer, the page
// comes through the proxy (never around it), its title reaches the toolbar, back and reload work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/state_push.hpp"
#include "support/loopback.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A listener that only counts who connects to it: the site itself, which the page view must
/// never reach around the proxy.
struct CountingListener {
    orva::test::LoopbackListener listener = orva::test::LoopbackListener::open();
    std::uint16_t port = listener.port;
    std::atomic<int> connections{0};
    std::thread thread;
    CountingListener() {
        thread = std::thread([this] {
            for (;;) {
                if (!listener.accept().valid()) return;
                ++connections;
            }
        });
    }
    ~CountingListener() {
        shutdown(listener.socket.fd(), SHUT_RDWR);
        thread.join();
    }
};

/// A small forward proxy that answers plain http requests for the test site itself and refuses
/// CONNECT; it records every request line it gets.
PageServer::Handler test_proxy_pages(std::uint16_t site_port) {
    return [site = "http://127.0.0.1:" + std::to_string(site_port)](const std::string& line) {
        if (line.starts_with("GET " + site + "/a.html "))
            return PageReply{"200 OK", "<!doctype html><title>Page A</title><a id=b href=\"/b.html\">to b</a>"};
        if (line.starts_with("GET " + site + "/b.html "))
            return PageReply{"200 OK", "<!doctype html><title>Page B</title><p>b"};
        if (line.starts_with("GET " + site + "/c.html "))
            return PageReply{
                "200 OK",
                "<!doctype html><title>Page C</title><iframe></iframe><iframe srcdoc=\"<b>inline</b>\"></iframe>"};
        if (line.starts_with("CONNECT ")) return PageReply{"502 Bad Gateway", ""};
        return PageReply{"404 Not Found", "<title>Missing</title>"};
    };
}

class Browse : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-browse-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "orva-profiles");
        fs::permissions(root, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    /// Runs the main context until `done` holds or `limit` has passed.
    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 20s) {
        return pump_until(done, limit);
    }

    /// Runs a script in the ui view and waits for its JSON result.
    std::string ui_result(AppState& state, const std::string& script) {
        auto result = script_result(*state.views.ui_view, script, 10s);
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    }

    fs::path root;
};

TEST_F(Browse, ATypedLoopbackPageLoadsThroughTheProxyAndTheToolbarFollows) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    CountingListener site;
    PageServer proxy(test_proxy_pages(site.port));

    auto queue = std::make_shared<EventQueue>();
    GtkLoop loop;
    auto engine = open_gtk_engine({[&] { loop.window_resized(); }, [&] { loop.close_requested(); }});
    ASSERT_TRUE(engine);
    auto started = start_shell(**engine, UserEventSender(queue), root / "orva-profiles", 0, {},
                               [&](AppState&) -> std::expected<std::uint16_t, std::string> { return proxy.port(); });
    ASSERT_TRUE(started) << started.error();
    auto& state = **started;
    ShellLoop shell_loop(queue, state);
    loop.attach(shell_loop);

    // The UI page says it is ready, from the address it was loaded at.
    ASSERT_TRUE(pump([&] { return state.views.ui_source.has_value(); }));
    EXPECT_EQ(*state.views.ui_source, "about:blank");
    EXPECT_EQ(state.privacy.proxy_port, proxy.port());

    // The owner types the site's address into the toolbar and presses Enter.
    std::string typed = "127.0.0.1:" + std::to_string(site.port) + "/a.html";
    ui_result(state, "document.getElementById('address').value=" + json_string(typed) +
                         ";document.getElementById('where').requestSubmit();true");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page A"; })) << "title: " << state.visit.title;
    EXPECT_EQ(state.visit.url, "http://" + typed);
    EXPECT_FALSE(state.views.overlay);
    EXPECT_GE(proxy.count("/a.html"), 1);
    EXPECT_EQ(site.connections.load(), 0) << "the page view reached the site around the proxy";
    ASSERT_TRUE(pump([&] {
        return ui_result(state, "document.getElementById('pagetitle').textContent") == "\"Page A\"";
    }));
    EXPECT_EQ(ui_result(state, "document.getElementById('address').value"), json_string("http://" + typed));

    // With the page focused, Ctrl+L goes to the address box, and typing there opens a page.
    run_program({"xdotool", "mousemove", "600", "400", "click", "1"});
    ASSERT_TRUE(pump([&] { return script_result(*state.views.page_view, "document.hasFocus()", 5s) == "true"; }, 10s));
    run_program({"xdotool", "key", "ctrl+l"});
    ASSERT_TRUE(pump([&] { return ui_result(state, "document.activeElement.id") == "\"address\""; }, 10s));
    std::string typed_b = "127.0.0.1:" + std::to_string(site.port) + "/b.html";
    run_program({"xdotool", "type", "--delay", "5", typed_b});
    run_program({"xdotool", "key", "Return"});
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page B"; })) << state.visit.title;
    ui_result(state, "document.getElementById('b-back').click();true");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page A"; })) << state.visit.title;

    // With the page focused again, Alt+Right goes to the UI page too and goes forward.
    run_program({"xdotool", "mousemove", "600", "400", "click", "1"});
    pump([] { return false; }, 300ms);
    run_program({"xdotool", "key", "alt+Right"});
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page B"; })) << state.visit.title;
    ui_result(state, "document.getElementById('b-back').click();true");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page A"; })) << state.visit.title;

    // Nothing the UI page shows reaches the network: its policy refuses pictures, scripts, frames
    // and connections from anywhere, loopback included.
    std::string site_base = "http://127.0.0.1:" + std::to_string(site.port);
    ui_result(state, "(function(){var b=" + json_string(site_base) +
                         ";var i=new Image();i.src=b+'/x.png';document.body.append(i);"
                         "var s=document.createElement('script');s.src=b+'/x.js';document.body.append(s);"
                         "var f=document.createElement('iframe');f.src=b+'/x.html';document.body.append(f);"
                         "fetch(b+'/x').catch(function(){});return true})()");
    pump([] { return false; }, 1500ms);
    EXPECT_EQ(site.connections.load(), 0) << "the UI page fetched something";
    EXPECT_EQ(proxy.count("/x"), 0);

    // A script that sends the ui view elsewhere is refused: only the UI page itself loads there.
    int before_escape = proxy.count("GET ") + site.connections.load();
    ui_result(state, "location.href=" + json_string(site_base + "/a.html") + ";true");
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(state.views.ui_view->current_uri(), "about:blank");
    EXPECT_EQ(proxy.count("GET ") + site.connections.load(), before_escape);

    // Resizing the window lays the page out again in steps: 900 x 600 gives a page of 800 x 500.
    auto window = wait_for_window("^Orva$", 10s);
    ASSERT_FALSE(window.empty());
    run_program({"xdotool", "windowsize", window, "900", "600"});
    auto page_size = [&] {
        std::optional<ScriptResult> size;
        state.views.page_view->run_script("innerWidth+'x'+innerHeight", [&](ScriptResult r) { size = std::move(r); });
        pump([&] { return size.has_value(); }, 5s);
        return size ? size->text : "";
    };
    EXPECT_TRUE(pump([&] { return page_size() == "\"800x500\""; }, 10s)) << page_size();

    // WebRTC is off in the page view.
    std::optional<ScriptResult> rtc;
    state.views.page_view->run_script("typeof RTCPeerConnection", [&](ScriptResult r) { rtc = std::move(r); });
    ASSERT_TRUE(pump([&] { return rtc.has_value(); }));
    EXPECT_EQ(rtc->text, "\"undefined\"");

    // A link, then back from the toolbar.
    state.views.page_view->run_script("document.getElementById('b').click()");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page B"; })) << state.visit.title;
    ui_result(state, "document.getElementById('b-back').click();true");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page A"; })) << state.visit.title;

    // Reload asks the proxy again. The reloaded page is a new document, without the old one's mark:
    // a script sent before it has loaded could run in the page that is going away.
    int before = proxy.count("/a.html");
    ASSERT_EQ(script_result(*state.views.page_view, "window.before_reload=true", 10s), "true");
    ui_result(state, "document.getElementById('b-reload').click();true");
    ASSERT_TRUE(pump([&] { return proxy.count("/a.html") > before; }));
    ASSERT_TRUE(pump([&] {
        return script_result(*state.views.page_view, "!window.before_reload&&document.readyState=='complete'", 5s) ==
               "true";
    }));
    EXPECT_EQ(site.connections.load(), 0);

    // An insecure page elsewhere is refused before anything is fetched.
    int requests_before = proxy.count("GET ");
    state.views.page_view->run_script("location.href='http://example.com/'");
    ASSERT_TRUE(pump([&] { return state.privacy.pages_blocked == 1; }));
    EXPECT_EQ(proxy.count("example.com"), 0);
    EXPECT_EQ(proxy.count("GET "), requests_before);

    // The frames of a page load their own documents without counting as pages: an empty frame and
    // an inline one are neither refused nor take away the local page's rights, so it still reloads.
    std::string typed_c = "127.0.0.1:" + std::to_string(site.port) + "/c.html";
    ui_result(state, "document.getElementById('address').value=" + json_string(typed_c) +
                         ";document.getElementById('where').requestSubmit();true");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Page C"; })) << state.visit.title;
    // The title comes before the frames have loaded their documents.
    std::optional<std::string> inline_frame;
    EXPECT_TRUE(pump(
        [&] {
            inline_frame = script_result(*state.views.page_view,
                                         "document.readyState=='complete'&&"
                                         "document.querySelector('iframe[srcdoc]').contentDocument.body.textContent",
                                         5s);
            return inline_frame == "\"inline\"";
        },
        10s))
        << inline_frame.value_or("no answer");
    int c_before = proxy.count("/c.html");
    ui_result(state, "document.getElementById('b-reload').click();true");
    EXPECT_TRUE(pump([&] { return proxy.count("/c.html") > c_before; }, 10s));
    EXPECT_EQ(state.privacy.pages_blocked, 1u);
    EXPECT_EQ(site.connections.load(), 0);

    // A site the proxy cannot reach shows the error page under its own address, with no lock,
    // and never counts as a download.
    ui_result(state,
              "document.getElementById('address').value='https://gone.example/';"
              "document.getElementById('where').requestSubmit();true");
    ASSERT_TRUE(pump([&] { return state.visit.failed_url == "https://gone.example/"; }))
        << state.visit.url << " " << state.privacy.downloads_blocked;
    EXPECT_TRUE(pump([&] {
        return script_result(*state.views.page_view, "document.getElementById('reason').textContent", 5s) ==
               json_string("The site could not be reached: its name has no address, or it did not answer.");
    }));
    EXPECT_TRUE(pump([&] { return state.visit.url == "https://gone.example/"; })) << state.visit.url;
    EXPECT_EQ(state.privacy.downloads_blocked, 0u);
    push_state(state);
    EXPECT_TRUE(pump([&] {
        return ui_result(state, "document.getElementById('lock').title") ==
               json_string("This page could not be opened");
    }));

    // The picture is taken while the loop runs, so the window can draw itself meanwhile.
    pump([] { return false; }, 500ms);
    std::atomic<bool> shot{false};
    std::thread camera([&] {
        save_screenshot(x.display(), "orva-browse");
        shot = true;
    });
    pump([&] { return shot.load(); });
    camera.join();

    auto ui_folder = state.views.ui_profile_folder.path();
    auto page_folder = state.views.page_profile_folder.path();
    EXPECT_TRUE(fs::is_directory(page_folder));
    loop.close_requested();
    EXPECT_FALSE(loop.running());
    EXPECT_FALSE(fs::exists(ui_folder));
    EXPECT_FALSE(fs::exists(page_folder));
    started->reset();
    engine->reset();
    pump([] { return false; }, 300ms);
}

}  // namespace
}  // namespace orva::desktop::test
