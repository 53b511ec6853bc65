// ctest-labels: gui
// The real program on the real engine, under a private X server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/xvfb.hpp"

extern char** environ;

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path orva_binary() {
    const char* dir = std::getenv("ORVA_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "desktop" / "orva";
}

/// A free port below the system's range for ports it hands out itself: the port is let go before
/// the program starts, and a listener of another test asking for any port never gets this one.
std::uint16_t free_port() {
    int lowest = 32768, highest = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest >> highest;
    std::uint16_t start = static_cast<std::uint16_t>(10000 + getpid() % 10000);
    for (int i = 0; i < 10000; ++i) {
        auto port = static_cast<std::uint16_t>(start + i);
        if (port >= lowest) break;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (bound) return port;
    }
    return 0;
}

bool port_answers(std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-program-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::create_directories(root / "home");
        profiles = root / "runtime" / "orva-profiles";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(root);
    }

    /// Starts orva with a clean environment of our own plus `extra`.
    void launch(const std::string& display, std::vector<std::string> extra = {}) {
        std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + (root / "home").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
        for (auto& e : extra) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = orva_binary().string();
        char* argv[] = {binary.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string err = (root / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    /// Waits up to `limit` for the program to end; its exit status or -1.
    int wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    std::vector<fs::path> run_folders() const {
        std::vector<fs::path> out;
        if (!fs::exists(profiles)) return out;
        for (auto& e : fs::directory_iterator(profiles))
            if (e.path().filename().string().find("-" + std::to_string(pid) + "-") != std::string::npos)
                out.push_back(e.path());
        return out;
    }

    std::string standard_error() const {
        std::ifstream in(root / "stderr.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root, profiles;
    pid_t pid = -1;
};

TEST_F(Program, StartsShowsItsWindowAndQuitsCleanly) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // Leftovers of an earlier run go; a link among them is removed as a link, never followed.
    fs::create_directories(profiles / "page-1-2-3" / "Cache");
    fs::permissions(profiles, fs::perms::owner_all);
    fs::create_directories(root / "precious");
    std::ofstream(root / "precious" / "keep") << "keep";
    fs::create_directory_symlink(root / "precious", profiles / "ui-4-5-6");
    // An outside setting must not open an inspector port in the engine.
    auto inspector = free_port();
    ASSERT_NE(inspector, 0);
    launch(x.display(), {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
                         "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspector)});

    setenv("DISPLAY", x.display().c_str(), 1);
    auto window = wait_for_window("^Orva$", 30s);
    ASSERT_FALSE(window.empty()) << standard_error();

    auto geometry = run_program({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Geometry: 1240x820"), std::string::npos) << geometry;

    EXPECT_FALSE(fs::exists(profiles / "page-1-2-3"));
    EXPECT_TRUE(fs::exists(root / "precious" / "keep"));
    EXPECT_EQ(run_folders().size(), 2u);

    // Wait until the UI page has drawn its toolbar and home panel, then keep a picture of it. The
    // pictures looked at are this test's own: another run of it may be writing the artifact.
    fs::path shot = root / "start.png";
    double bar = 0, home = 0;
    for (int i = 0; i < 150 && (bar < 0.02 || home < 0.02); ++i) {
        std::this_thread::sleep_for(200ms);
        take_screenshot(x.display(), shot);
        bar = picture_spread(shot, "1240x56+0+0");
        home = picture_spread(shot, "1240x300+0+60");
    }
    auto artifact = save_screenshot(x.display(), "orva-start");
    EXPECT_GE(bar, 0.02) << "no toolbar: " << artifact;
    EXPECT_GE(home, 0.02) << "no home panel: " << artifact;
    EXPECT_FALSE(port_answers(inspector));

    // Each view has its own network process, and every web process runs in the sandbox. The
    // views start their processes on their own time, so the count is taken until all are up.
    std::vector<pid_t> children;
    int network = 0, sandboxed = 0, bare = 0;
    for (int i = 0; i < 200; ++i) {
        children = child_processes(pid);
        network = sandboxed = bare = 0;
        for (auto child : children) {
            std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
            std::string cmdline(std::istreambuf_iterator<char>(in), {});
            network += cmdline.find("WebKitNetworkProcess") != std::string::npos;
            if (cmdline.find("WebKitWebProcess") != std::string::npos)
                (cmdline.starts_with("/usr/bin/bwrap") ? sandboxed : bare) += 1;
        }
        if (bare > 0 || (network >= 2 && sandboxed >= 2)) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(network, 2);
    EXPECT_EQ(sandboxed, 2);
    EXPECT_EQ(bare, 0);

    pid_t was = pid;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(20s), 0) << standard_error();
    // This run's folders went; the leftover link stays, as a link.
    EXPECT_TRUE(run_folders().empty());
    EXPECT_TRUE(fs::is_symlink(profiles / "ui-4-5-6"));
    EXPECT_TRUE(fs::exists(root / "precious" / "keep"));
    // The engine's processes end with their connection to Orva.
    auto alive = [&] {
        std::size_t n = 0;
        for (auto child : children) {
            std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
            std::string text;
            std::getline(cmdline, text);
            n += !text.empty();  // a process that ended has none (a zombie) or no entry at all
        }
        return n;
    };
    for (int i = 0; i < 100 && alive() > 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(alive(), 0u) << "engine processes outlived Orva";
    (void)was;
}

TEST_F(Program, WithoutADisplayItSaysTheEngineCouldNotStart) {
    launch("");
    EXPECT_EQ(wait_exit(20s), 1);
    EXPECT_TRUE(standard_error().starts_with("Orva could not start the web engine: ")) << standard_error();
}

}  // namespace
}  // namespace orva::desktop::test
