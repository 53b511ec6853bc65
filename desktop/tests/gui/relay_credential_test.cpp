// ctest-labels: gui
// The page view on the real engine presents its per-run credential to the proxy, so that with a
// relay route set its https requests reach the hops; a client without it is refused.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/privacy.hpp"
#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "privacy/proxy_credential.hpp"
#include "support/main_context.hpp"
#include "support/net.hpp"
#include "support/xvfb.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a recording route into the running shell's proxy and sends two clients through it: first a
// bare socket with no credential, then the page view. Both share one record, so a tunnel wrongly
// granted to the first would show up as other.example in the final comparison.
TEST(RelayCredential, ThePageViewRidesTheRouteAndNoOtherClientDoes) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    fs::path root = fs::temp_directory_path() / ("orva-relay-gui-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "orva-profiles");
    fs::permissions(root, fs::perms::owner_all);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    auto queue = std::make_shared<EventQueue>();
    GtkLoop loop;
    // The callbacks hold the loop by reference, so it is declared before the engine and outlives
    // it.
    auto engine = open_gtk_engine({[&] { loop.window_resized(); }, [&] { loop.close_requested(); }});
    ASSERT_TRUE(engine);
    auto started = start_shell(**engine, UserEventSender(queue), root / "orva-profiles", 0, load_privacy_lists());
    ASSERT_TRUE(started) << started.error();
    auto& state = **started;
    ShellLoop shell_loop(queue, state);
    loop.attach(shell_loop);
    ASSERT_TRUE(state.privacy.proxy);
    ASSERT_TRUE(pump_until([&] { return state.views.ui_source.has_value(); }, 20s));

    // A route that notes which sites reach it and carries none.
    std::mutex mutex;
    std::vector<std::string> reached;
    {
        std::lock_guard lock(state.privacy.proxy->relay_route->mutex);
        // The lambda refers to this test's mutex and list, so it must be taken out of the proxy
        // before they go out of scope. It fails each call after noting the host, so no hop is
        // needed.
        state.privacy.proxy->relay_route->route = [&](std::string_view host, std::uint16_t) -> core::Result<int> {
            std::lock_guard seen(mutex);
            reached.emplace_back(host);
            return core::fail(core::CoreError::io());
        };
    }
    int fd = orva::test::connect_loopback(state.privacy.proxy->port);
    // The request carries no Proxy-Authorization header; the whole reply must equal the refusal.
    orva::test::send_text(fd, "CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n\r\n");
    EXPECT_EQ(orva::test::read_until_close(fd, 4096, 10), core::kProxyAuthenticationRequired);
    ::close(fd);

    state.views.page_view->load_uri("https://site.example/");
    EXPECT_TRUE(pump_until(
        [&] {
            std::lock_guard seen(mutex);
            return !reached.empty();
        },
        20s));
    {
        std::lock_guard seen(mutex);
        // The expected list is as long as the record, so repeated attempts are fine: two give
        // site.example twice. An empty record would match too, which is why the wait above is
        // checked.
        EXPECT_EQ(reached, std::vector<std::string>(reached.size(), "site.example"));
    }
    EXPECT_GE(state.privacy.proxy->relay_failures->load(), 1u);

    {
        std::lock_guard lock(state.privacy.proxy->relay_route->mutex);
        state.privacy.proxy->relay_route->route.reset();
    }
    loop.close_requested();
    // The shell was started on the engine by reference, so it goes first; state dangles from here
    // on.
    started->reset();
    engine->reset();
    pump_until([] { return false; }, 300ms);
    fs::remove_all(root);
}

}  // namespace
}  // namespace orva::desktop::test
