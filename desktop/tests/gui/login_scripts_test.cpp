// ctest-labels: gui
// The sign-in scripts on the real engine: a page with a sign-in form on this computer is filled
// from a stored sign-in only when the page is the sign-in's site, and what the owner typed is read
// back from the page exactly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "privacy/local_guard.hpp"
#include "visit/login_fill.hpp"
#include "app/state_push.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kPages = {
    {"/login.html",
     "<!doctype html><title>Login</title><form><input id=q type=search><input id=u type=email>"
     "<input id=h type=text style=display:none><input id=p type=password><input id=o type=text></form>"},
    {"/password-only.html", "<!doctype html><title>Password only</title><form><input id=p type=password></form>"},
    {"/hidden.html", "<!doctype html><title>Hidden</title><input id=u><input id=p type=password style=display:none>"},
};

/// A forward proxy that serves the test pages itself for any http address.
PageReply login_page(const std::string& line) {
    auto space = line.find(' ');
    auto target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    auto path_at = target.find('/', target.find("//") + 2);
    if (auto page = kPages.find(target.substr(path_at)); page != kPages.end()) return {"200 OK", page->second};
    return {"404 Not Found", ""};
}

class LoginScripts : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-login-scripts-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "orva-profiles");
        fs::permissions(root, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 20s) {
        return pump_until(done, limit);
    }
    std::string page_result(AppState& state, const std::string& script) {
        auto result = script_result(*state.views.page_view, script, 10s);
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    }
    void open_page(AppState& state, const std::string& path, const std::string& title) {
        core::remember_typed_local_host(state.privacy.local_rule, base + path);
        state.views.page_view->load_uri(base + path);
        ASSERT_TRUE(pump([&] { return state.visit.title == title; })) << state.visit.title;
        // The title is known once it is parsed: the form after it may still be on its way.
        ASSERT_TRUE(pump([&] {
            return script_result(*state.views.page_view, "document.readyState", 5s) == "\"complete\"";
        }));
    }

    fs::path root;
    std::string base;
};

TEST_F(LoginScripts, FillAndCaptureOnARealPage) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    PageServer proxy(login_page);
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
    ASSERT_TRUE(pump([&] { return state.views.ui_source.has_value(); }));
    base = "http://127.0.0.1:8443";  // answered by the proxy itself

    // The first page is asked for at once, before the page view's own first blank page is
    // decided: that late decision must not spend the typed address's right to this computer.
    open_page(state, "/login.html", "Login");
    ASSERT_TRUE(pump([&] { return state.views.ui_source.has_value(); }));
    auto fields = [&] {
        return page_result(state,
                           "['q','u','h','p','o'].map(function(i){return document.getElementById(i).value}).join('|')");
    };

    // The sign-in's site is the page's: the user field before the password field and the
    // password are filled; the search box, the hidden field and the field after stay empty.
    EXPECT_EQ(page_result(state, std::string(login_fill_script("127.0.0.1", "ann@x.example", "p\"w</script>").view())),
              "2");
    EXPECT_EQ(fields(), "\"|ann@x.example||p\\\"w</script>|\"");
    EXPECT_EQ(page_result(state, std::string(login_fill_script("127.0.0.1", "", "only").view())), "1");
    EXPECT_EQ(fields(), "\"|ann@x.example||only|\"");

    // Another site's sign-in is not filled in.
    page_result(state, "document.getElementById('p').value='';document.getElementById('u').value='';true");
    EXPECT_EQ(page_result(state, std::string(login_fill_script("127.0.0.2", "eve", "stolen").view())), "-1");
    EXPECT_EQ(page_result(state, std::string(login_fill_script("evil.example", "eve", "stolen").view())), "-1");
    EXPECT_EQ(fields(), "\"||||\"");

    // What the owner typed is read back, encoded, and the shell reads it exactly.
    EXPECT_EQ(page_result(state, login_capture_script()), "\"\"");  // no password typed yet
    page_result(state,
                "document.getElementById('u').value='a b&c+d@x';document.getElementById('p').value='p%20&ä';true");
    auto answer = page_result(state, login_capture_script());
    auto captured = parse_login_capture(answer);
    ASSERT_TRUE(captured) << answer;
    EXPECT_EQ(captured->site.view(), "127.0.0.1");
    EXPECT_EQ(captured->user.view(), "a b&c+d@x");
    EXPECT_EQ(captured->password.view(), "p%20&\xc3\xa4");

    open_page(state, "/password-only.html", "Password only");
    EXPECT_EQ(page_result(state, std::string(login_fill_script("127.0.0.1", "ann", "pw").view())), "1");
    EXPECT_EQ(page_result(state, "document.getElementById('p').value"), "\"pw\"");
    page_result(state, "document.getElementById('p').value='typed';true");
    auto only = parse_login_capture(page_result(state, login_capture_script()));
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->user.empty());

    open_page(state, "/hidden.html", "Hidden");
    EXPECT_EQ(page_result(state, std::string(login_fill_script("127.0.0.1", "ann", "pw").view())), "0");
    EXPECT_EQ(page_result(state, "document.getElementById('p').value"), "\"\"");

    // What came from sites reaches the UI page as text: a bookmark title and a captured user name
    // full of markup draw no element of their own.
    state.visit.link_state = LinkState::Live;
    state.visit.wallet_ready = true;
    state.visit.items.bookmarks.push_back({core::SecretString("<img src=x onerror=\"document.title='owned'\">"),
                                           core::SecretString("https://a.example/")});
    state.visit.items.login_offer = core::LoginEntry{
        core::SecretString("127.0.0.1"), core::SecretString("<b id=inj>x</b>"), core::SecretString("pw"), {}, 1};
    auto ui_result = [&](const std::string& script) {
        auto result = script_result(*state.views.ui_view, script, 10s);
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    };
    push_state(state);
    ui_open(state, "home");
    ASSERT_TRUE(pump([&] { return ui_result("document.querySelector('#p-home .site .name')!==null") == "true"; }));
    EXPECT_EQ(ui_result("document.querySelectorAll('#panels img').length"), "0");
    EXPECT_EQ(ui_result("document.querySelector('#p-home .site .name').textContent===" +
                        json_string("<img src=x onerror=\"document.title='owned'\">")),
              "true");
    ui_open(state, "logins");
    ASSERT_TRUE(pump([&] { return ui_result("document.querySelector('#p-logins .card')!==null") == "true"; }));
    EXPECT_EQ(ui_result("document.getElementById('inj')"), "null");
    EXPECT_NE(ui_result("document.querySelector('#p-logins .card').textContent").find("<b id=inj>x</b>"),
              std::string::npos);
    EXPECT_NE(ui_result("document.title"), "\"owned\"");

    loop.close_requested();
    started->reset();
    engine->reset();
    pump([] { return false; }, 300ms);
}

}  // namespace
}  // namespace orva::desktop::test
