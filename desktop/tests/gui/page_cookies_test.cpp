// ctest-labels: gui
// The page view's cookies on the real engine: a page on this computer sets cookies of every kind
// through the view's proxy, the backend reads them as Wallet entries, puts entries back, and the
// wipe leaves nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "visit/page_cookies.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kYear10000 = 253'402'300'800;

/// Stands in for the shell's proxy: answers every request it is sent, whatever its address,
/// with a page that sets the test's cookies.
PageReply cookie_page(const std::string&) {
    return {"200 OK",
            "<!doctype html><title>Cookies</title>",
            {"Set-Cookie: session=s; Path=/", "Set-Cookie: persistent=p; Max-Age=86400; Path=/",
             "Set-Cookie: lax=l; SameSite=Lax; Path=/", "Set-Cookie: strict=t; SameSite=Strict; Path=/",
             "Set-Cookie: none=n; SameSite=None; Path=/", "Set-Cookie: hidden=h; HttpOnly; Path=/"},
            true};
}

class RealPageCookies : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-cookies-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "page");
        fs::permissions(root, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    /// Every cookie of the view, by name.
    std::map<std::string, core::CookieEntry> read_all(WebView& view) {
        std::optional<EngineResult<std::vector<WebCookie>>> answer;
        EXPECT_TRUE(view.read_cookies([&](EngineResult<std::vector<WebCookie>> a) { answer = std::move(a); }));
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 10s));
        std::map<std::string, core::CookieEntry> out;
        if (!answer || !*answer) return out;
        for (auto& c : **answer) out[std::string(c.name.view())] = cookie_entry_of(c);
        return out;
    }

    /// Opens the site at an address of its own and waits until the view shows that very
    /// document, loaded: a load event or the view's address can still be an earlier page's, since
    /// the view names the address asked for before it arrives.
    void open_site(WebView& view) {
        std::string url = "http://127.0.0.1:" + std::to_string(site_port) + "/?load=" + std::to_string(++loads);
        view.load_uri(url);
        const std::string shown = json_string(url + " complete");
        ASSERT_TRUE(
            pump_until([&] { return script_result(view, "location.href+' '+document.readyState", 5s) == shown; }, 20s));
    }

    fs::path root;
    std::uint16_t site_port = 0;
    int loads = 0;
};

TEST_F(RealPageCookies, APagesCookiesAreReadPutBackAndWiped) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    PageServer site(cookie_page);
    site_port = site.port();

    auto engine = open_gtk_engine({});
    ASSERT_TRUE(engine);
    PageViewSetup setup;
    setup.profile_folder = root / "page";
    setup.proxy_port = site.port();
    setup.bounds = {0, 56, 800, 600};
    setup.on_navigation = [](const std::string&) { return true; };
    auto created = (*engine)->create_page_view(std::move(setup));
    ASSERT_TRUE(created) << created.error();
    auto& page = **created;
    open_site(page);
    if (HasFatalFailure()) return;
    auto jar = read_all(page);
    for (auto name : {"session", "persistent", "lax", "strict", "none", "hidden"})
        EXPECT_TRUE(jar.contains(name)) << name;
    ASSERT_TRUE(jar.contains("session") && jar.contains("persistent"));
    EXPECT_EQ(jar["session"].expires, core::kSessionCookie);
    EXPECT_EQ(jar["session"].domain.view(), "127.0.0.1");
    EXPECT_EQ(jar["session"].path.view(), "/");
    EXPECT_EQ(jar["session"].value.view(), "s");
    auto in_a_day =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        86400;
    EXPECT_NEAR(static_cast<double>(jar["persistent"].expires), static_cast<double>(in_a_day), 120.0);
    EXPECT_EQ(jar["lax"].same_site, 1);
    EXPECT_EQ(jar["strict"].same_site, 2);
    EXPECT_EQ(jar["none"].same_site, 3);
    EXPECT_TRUE(jar["hidden"].http_only);
    EXPECT_FALSE(jar["session"].http_only);
    EXPECT_FALSE(jar["session"].secure);
    // The page itself sees what is not HttpOnly.
    auto seen = script_result(page, "document.cookie", 10s);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find("session=s"), std::string::npos);
    EXPECT_EQ(seen->find("hidden"), std::string::npos);

    // Entries put into the view come back as they went in.
    struct Put {
        const char* name;
        std::int64_t expires;
        std::uint8_t same_site;
        bool secure;
        bool http_only;
        std::int64_t comes_back;
    };
    const std::int64_t later = in_a_day + 3600;
    const Put puts[] = {
        {"w-session", core::kSessionCookie, 1, false, false, core::kSessionCookie},
        {"w-dated", later, 2, true, false, later},
        {"w-none", later, 3, true, true, later},
        {"w-year-10000", kYear10000 + 5, 1, false, false, core::kSessionCookie},
    };
    for (const auto& p : puts) {
        core::CookieEntry entry;
        entry.name = core::SecretString(p.name);
        entry.value = core::SecretString(std::string("value-of-") + p.name);
        entry.domain = core::SecretString("127.0.0.1");
        entry.path = core::SecretString("/");
        entry.expires = p.expires;
        entry.same_site = p.same_site;
        entry.secure = p.secure;
        entry.http_only = p.http_only;
        ASSERT_TRUE(page.add_cookie(web_cookie_of(entry))) << p.name;
    }
    // The same name, domain and path replaces the page's own cookie.
    core::CookieEntry replacing;
    replacing.name = core::SecretString("session");
    replacing.value = core::SecretString("from-the-wallet");
    replacing.domain = core::SecretString("127.0.0.1");
    replacing.path = core::SecretString("/");
    ASSERT_TRUE(page.add_cookie(web_cookie_of(replacing)));
    core::CookieEntry nowhere;
    nowhere.name = core::SecretString("x");
    EXPECT_FALSE(page.add_cookie(web_cookie_of(nowhere)));  // no domain

    jar = read_all(page);
    for (const auto& p : puts) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(jar.contains(p.name));
        const auto& got = jar[p.name];
        EXPECT_EQ(got.value.view(), std::string("value-of-") + p.name);
        EXPECT_EQ(got.expires, p.comes_back);
        EXPECT_EQ(got.same_site, p.same_site);
        EXPECT_EQ(got.secure, p.secure);
        EXPECT_EQ(got.http_only, p.http_only);
    }
    EXPECT_EQ(jar["session"].value.view(), "from-the-wallet");
    EXPECT_EQ(jar.size(), 6u + std::size(puts));

    // The shell's read posts what the backend found, for the visit it was started in.
    auto queue = std::make_shared<EventQueue>();
    ASSERT_TRUE(read_all_page_cookies(page, UserEventSender(queue), 5));
    std::deque<UserEvent> events;
    ASSERT_TRUE(pump_until(
        [&] {
            events = queue->take_all();
            return !events.empty();
        },
        10s));
    auto* read = std::get_if<event::PageCookies>(&events.front());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->generation, 5u);
    ASSERT_TRUE(read->cookies);
    EXPECT_EQ(read->cookies->size(), jar.size());

    // The wipe leaves no cookie and tells when it is done.
    ASSERT_TRUE(wipe_page_view(page, UserEventSender(queue), 9));
    ASSERT_TRUE(pump_until(
        [&] {
            events = queue->take_all();
            return !events.empty();
        },
        20s));
    auto* cleared = std::get_if<event::BrowsingDataCleared>(&events.front());
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->clear, 9u);
    EXPECT_TRUE(cleared->success);
    EXPECT_TRUE(read_all(page).empty());

    // Deleting every cookie on its own, as at the phone's first approval.
    open_site(page);
    ASSERT_FALSE(read_all(page).empty());
    ASSERT_TRUE(forget_anonymous_cookies(page));
    EXPECT_TRUE(pump_until([&] { return read_all(page).empty(); }, 10s));

    // The Wallet's cookies can arrive right after that delete, before it is done: they stay.
    open_site(page);
    ASSERT_FALSE(read_all(page).empty());
    ASSERT_TRUE(forget_anonymous_cookies(page));
    ASSERT_TRUE(page.add_cookie(web_cookie_of(replacing)));
    pump_until([] { return false; }, 500ms);
    jar = read_all(page);
    ASSERT_EQ(jar.size(), 1u);
    EXPECT_EQ(jar["session"].value.view(), "from-the-wallet");

    created->reset();
    engine->reset();
    pump_until([] { return false; }, 300ms);
}

}  // namespace
}  // namespace orva::desktop::test
