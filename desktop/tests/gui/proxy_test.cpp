// ctest-labels: gui
// The shell with its own local proxy on the real engine: a typed page on this computer comes
// through the proxy, which is inside this process, and never straight from the engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/privacy.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// True when the TCP socket whose local port is `client_port` and whose peer is `server_port`
/// (both on loopback) is held open by this very process.
bool socket_is_ours(std::uint16_t client_port, std::uint16_t server_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (port_of(local) == client_port && port_of(remote) == server_port) break;
        inode.clear();
    }
    if (inode.empty()) return false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = fs::read_symlink(fd.path(), error);
        if (!error && target.string() == "socket:[" + inode + "]") return true;
    }
    return false;
}

/// A small site on loopback that notes, for every connection, whether this process made it.
struct Site {
    std::mutex mutex;
    int ours = 0, others = 0;
    PageServer server{[](const std::string& line) {
                          if (line.find("/a.html") != std::string::npos)
                              return PageReply{"200 OK", "<!doctype html><title>Local A</title><p>a", {}, true};
                          return PageReply{"200 OK", "<title>Missing</title>", {}, true};
                      },
                      [this](std::uint16_t peer_port) {
                          bool mine = socket_is_ours(peer_port, server.port());
                          std::lock_guard lock(mutex);
                          (mine ? ours : others) += 1;
                      }};
    std::uint16_t port = server.port();
};

template <typename F>
bool pump(F done, std::chrono::milliseconds limit = 20s) {
    return pump_until(done, limit);
}

TEST(LocalProxy, ATypedLocalPageComesThroughTheProxyAndAPageCannotOpenOneByItself) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    fs::path root = fs::temp_directory_path() / ("orva-proxy-gui-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "orva-profiles");
    fs::permissions(root, fs::perms::owner_all);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    Site site;
    auto queue = std::make_shared<EventQueue>();
    GtkLoop loop;
    auto engine = open_gtk_engine({[&] { loop.window_resized(); }, [&] { loop.close_requested(); }});
    ASSERT_TRUE(engine);
    auto started = start_shell(**engine, UserEventSender(queue), root / "orva-profiles", 0, load_privacy_lists());
    ASSERT_TRUE(started) << started.error();
    auto& state = **started;
    ShellLoop shell_loop(queue, state);
    loop.attach(shell_loop);
    ASSERT_TRUE(state.privacy.proxy);
    ASSERT_TRUE(pump([&] { return state.views.ui_source.has_value(); }));

    std::string typed = "127.0.0.1:" + std::to_string(site.port) + "/a.html";
    state.views.ui_view->run_script("document.getElementById('address').value=" + json_string(typed) +
                                    ";document.getElementById('where').requestSubmit()");
    ASSERT_TRUE(pump([&] { return state.visit.title == "Local A"; })) << state.visit.title;
    {
        std::lock_guard lock(site.mutex);
        EXPECT_GE(site.ours, 1);
        EXPECT_EQ(site.others, 0) << "the engine reached the site around the proxy";
    }

    // Once the owner has left for a page that is not local, a page cannot lead back to this
    // computer by itself: it is stopped before anything is fetched.
    state.views.ui_view->run_script("window.ipc.postMessage('blank\\n')");
    ASSERT_TRUE(pump([&] { return state.visit.url == "about:blank"; })) << state.visit.url;
    int connections_before;
    {
        std::lock_guard lock(site.mutex);
        connections_before = site.ours + site.others;
    }
    state.views.page_view->run_script("location.href=" + json_string("http://" + typed));
    ASSERT_TRUE(pump([&] { return state.privacy.pages_blocked == 1; }));
    pump([] { return false; }, 500ms);
    {
        std::lock_guard lock(site.mutex);
        EXPECT_EQ(site.ours + site.others, connections_before);
    }

    loop.close_requested();
    EXPECT_FALSE(loop.running());
    started->reset();
    engine->reset();
    pump([] { return false; }, 300ms);
    fs::remove_all(root);
}

}  // namespace
}  // namespace orva::desktop::test
