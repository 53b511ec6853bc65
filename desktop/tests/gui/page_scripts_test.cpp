// ctest-labels: gui
// The page scripts on the real engine: the fingerprinting noise is the same for one site all
// visit long and differs between sites and between visits, in frames too; a local font that is
// not a standard family cannot be loaded by name, not even in a new empty frame; a cookie banner
// gets its "reject" clicked once; the form script's test hook is not on pages.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "engine/fingerprint_keys.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/page_protection.hpp"
#include "app/page_scripts.hpp"
#include "platform/linux/fonts.hpp"
#include "app/privacy.hpp"
#include "privacy/local_guard.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/sim_window.hpp"
#include "support/xvfb.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

/// Draws the same picture every time and gives a digest of what reading it back gives.
constexpr char kCanvasDigest[] =
    "(function(w){var c=w.document.createElement('canvas');c.width=64;c.height=64;var x=c.getContext('2d');"
    "x.fillStyle='#336699';x.fillRect(0,0,64,64);x.fillStyle='#ffcc00';x.fillRect(8,8,30,20);"
    "var d=x.getImageData(0,0,64,64).data,h=0,odd=0;for(var i=0;i<d.length;i++){h=(h*31+d[i])>>>0;"
    "if(d[i]!==d[i%4]&&i<4*64*8)odd++}return h+':'+odd+':'+c.toDataURL().length})";

const std::map<std::string, std::string> kPages = {
    {"/canvas.html", "<!doctype html><title>Canvas</title><iframe id=f src=\"/frame.html\"></iframe>"},
    {"/frame.html", "<!doctype html><title>Frame</title>"},
    {"/banner.html",
     "<!doctype html><title>Banner</title><script>window.clicks=[];</script>"
     "<div class=\"site-cookie-notice\"><p>We use cookies.</p>"
     "<button id=accept onclick=\"clicks.push('accept')\">Accept all</button>"
     "<button id=reject onclick=\"clicks.push('reject')\">Reject all</button></div>"
     "<script>setTimeout(function(){var b=document.createElement('button');b.textContent='Reject';"
     "b.onclick=function(){clicks.push('late')};document.querySelector('.site-cookie-notice').append(b)},300)</script>"},
    {"/accept-only.html",
     "<!doctype html><title>Accept only</title><script>window.clicks=[];</script><div id=consent>"
     "<button onclick=\"clicks.push('accept')\">Accept cookies</button>"
     "<button onclick=\"clicks.push('long')\">Reject all cookies and every other thing that this site does</button>"
     "</div><button onclick=\"clicks.push('outside')\">Reject all</button>"},
};

PageReply test_page(const std::string& line) {
    auto space = line.find(' ');
    auto target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    auto path_at = target.find('/', target.find("//") + 2);
    auto path = target.substr(path_at, target.find('?', path_at) - path_at);
    if (auto page = kPages.find(path); page != kPages.end()) return {"200 OK", page->second};
    return {"404 Not Found", ""};
}

class PageScripts : public SimWindowTest {
protected:
    PageScripts() : SimWindowTest("page-scripts") {}

    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 20s) {
        return pump_until(done, limit);
    }
    void type_address(AppState& state, const std::string& address) {
        core::remember_typed_local_host(state.privacy.local_rule, address);
        state.views.page_view->load_uri(address);
        ASSERT_TRUE(pump([&] { return page_result(state, "location.href") == "\"" + address + "\""; })) << address;
        ASSERT_TRUE(pump([&] { return page_result(state, "document.readyState") == "\"complete\""; }));
    }
    /// The canvas digest of the page and of its frame.
    std::pair<std::string, std::string> digests(AppState& state) {
        return {page_result(state, std::string(kCanvasDigest) + "(window)"),
                page_result(state, std::string(kCanvasDigest) + "(document.getElementById('f').contentWindow)")};
    }

    // The page view's proxy: it outlives the shell.
    std::optional<PageServer> proxy;
};

TEST_F(PageScripts, NoiseFontsBannersAndNoTestHook) {
    proxy.emplace(test_page);
    ASSERT_NO_FATAL_FAILURE(open_shell_at_home(load_privacy_lists(),
                                               [&](AppState&) -> std::expected<std::uint16_t, std::string> {
                                                   return proxy->port();
                                               }));
    auto& state = *shell;
    auto port = std::to_string(proxy->port());
    std::string one = "http://127.0.0.1:" + port, other = "http://localhost:" + port;

    // One site reads the same changed picture again and after a reload, in its frame too; the
    // picture is changed (a flat colour would read back flat).
    type_address(state, one + "/canvas.html");
    auto first = digests(state);
    EXPECT_EQ(first.first, first.second);
    EXPECT_EQ(digests(state), first);
    EXPECT_NE(first.first.substr(first.first.find(':') + 1, 2), "0:") << first.first;
    type_address(state, one + "/canvas.html?again");
    EXPECT_EQ(digests(state), first);

    // Another site reads another picture.
    type_address(state, other + "/canvas.html");
    auto second = digests(state);
    EXPECT_NE(second.first, first.first);
    EXPECT_EQ(second.first, second.second);

    // A new visit changes every site's picture.
    reset_page_protections(state);
    type_address(state, one + "/canvas.html?visit2");
    EXPECT_NE(digests(state).first, first.first);

    // Fixed readings for the rest; nothing of the test hook or the scripts' names on the page
    // but the passkey bridge, which the shell reaches by that name.
    EXPECT_EQ(page_result(state,
                          "screen.width===innerWidth&&screen.colorDepth===24&&navigator.hardwareConcurrency===4"),
              "true");
    EXPECT_EQ(page_result(state, "typeof window.__orvaCleanForTest"), "\"undefined\"");
    EXPECT_EQ(page_result(state,
                          "Object.getOwnPropertyNames(window).filter(function(n){return /orva/i.test(n)}).join()"),
              "\"__orvaPasskey\"");
    EXPECT_EQ(page_result(state, "CanvasRenderingContext2D.prototype.getImageData.name"), "\"getImageData\"");

    // A local font that is not a standard family cannot be loaded by name, in a new empty frame
    // either; nothing names the hidden families on the page.
    ASSERT_NE(installed_fonts_json().find("\"hide\":[\""), std::string::npos) << "this machine has no font to hide";
    auto load_local = [&](const std::string& realm) {
        page_result(state, "window.loaded='';new " + realm +
                               ".FontFace('probe','local(\"DejaVu Sans\")').load()"
                               ".then(function(){window.loaded='loaded'},function(e){window.loaded=e.name});1");
        std::string answer;
        pump([&] {
            answer = page_result(state, "window.loaded");
            return answer != "\"\"";
        });
        return answer;
    };
    EXPECT_EQ(load_local("window"), "\"NetworkError\"");
    page_result(state, "var empty=document.createElement('iframe');document.body.append(empty);1");
    EXPECT_EQ(load_local("empty.contentWindow"), "\"NetworkError\"");
    EXPECT_EQ(page_result(state, "document.fonts.size"), "0");
    EXPECT_NE(page_result(state, "(function(){try{FontFace('a','b')}catch(e){return e.message}})()")
                  .find("Please use the 'new' operator."),
              std::string::npos);

    // A cookie banner is answered "reject", once, though a second refusal button comes later.
    type_address(state, one + "/banner.html");
    ASSERT_TRUE(pump([&] { return page_result(state, "clicks.join()") != "\"\""; }));
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(page_result(state, "clicks.join()"), "\"reject\"");

    // Replacing the script twice leaves one of it; switched off, nothing is clicked.
    ASSERT_TRUE(state.privacy.protections->set_banner_script(cookie_banner_script()));
    ASSERT_TRUE(state.privacy.protections->set_banner_script(cookie_banner_script()));
    type_address(state, one + "/banner.html?replaced");
    ASSERT_TRUE(pump([&] { return page_result(state, "clicks.join()") != "\"\""; }));
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(page_result(state, "clicks.join()"), "\"reject\"");
    ASSERT_TRUE(state.privacy.protections->set_banner_script(std::nullopt));
    type_address(state, one + "/banner.html?off");
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(page_result(state, "clicks.join()"), "\"\"");
    ASSERT_TRUE(state.privacy.protections->set_banner_script(cookie_banner_script()));

    // An accepting button, a refusal label of 40 characters or more, a refusal outside any
    // consent area: none is clicked.
    type_address(state, one + "/accept-only.html");
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(page_result(state, "clicks.join()"), "\"\"");
}

}  // namespace
}  // namespace orva::desktop::test
