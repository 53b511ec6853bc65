// Start-up of the real shell on the real engine: the time until the UI page says it is ready and
// until the first page is asked for, and the memory of Orva and its engine processes once that
// page is shown; next to GNOME Web (the same engine) opening the same page. Needs a display: run
// it under xvfb-run. GNOME Web is installed on first use when it is missing.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "privacy/local_guard.hpp"
#include "support/page_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orva::desktop;
using Clock = std::chrono::steady_clock;

/// Serves one page on loopback, both to a proxy client ("GET http://host/page") and directly
/// ("GET /page"), and notes when it was first asked for.
struct BenchSite {
    std::atomic<bool> asked{false};
    Clock::time_point first_ask{};
    orva::desktop::test::PageServer server{[this](const std::string& line) {
        if (line.find("/page.html ") == std::string::npos) return orva::desktop::test::PageReply{"404 Not Found", ""};
        if (!asked.exchange(true)) first_ask = Clock::now();
        return orva::desktop::test::PageReply{
            "200 OK", "<!doctype html><title>Bench page</title><h1>Hello</h1><p>A local page.</p>"};
    }};
    std::uint16_t port = server.port();

    void reset() { asked = false; }
};

/// Resident memory of a process and all its descendants, in bytes.
std::size_t tree_rss(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::size_t> rss;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        parent[pid] = ppid;
        std::ifstream status(entry.path() / "status");
        std::string key;
        while (status >> key) {
            if (key == "VmRSS:") {
                std::size_t kb = 0;
                status >> kb;
                rss[pid] = kb * 1024;
                break;
            }
            std::getline(status, line);
        }
    }
    std::size_t total = 0;
    for (auto& [pid, bytes] : rss) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                total += bytes;
                break;
            }
    }
    return total;
}

template <typename F>
bool pump(F done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        GtkLoop::run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool have_epiphany() {
    if (access("/usr/bin/epiphany-browser", X_OK) == 0) return true;
    if (geteuid() != 0) return false;
    // The peer program for the comparison; installed here, never by the tests.
    int status = std::system("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq epiphany-browser >/dev/null 2>&1");
    return status == 0 && access("/usr/bin/epiphany-browser", X_OK) == 0;
}

struct Measure {
    double ready_ms = 0, first_page_ms = 0, rss_mb = 0;
};

Measure measure_orva(BenchSite& server, const fs::path& profiles) {
    Measure m;
    server.reset();
    auto start = Clock::now();
    auto queue = std::make_shared<EventQueue>();
    GtkLoop loop;
    auto engine = open_gtk_engine({[&] { loop.window_resized(); }, [&] { loop.close_requested(); }});
    if (!engine) return m;
    auto state = start_shell(**engine, UserEventSender(queue), profiles, 0, {},
                             [&](AppState&) -> std::expected<std::uint16_t, std::string> { return server.port; });
    if (!state) return m;
    ShellLoop shell_loop(queue, **state);
    loop.attach(shell_loop);
    pump([&] { return (*state)->views.ui_source.has_value(); }, std::chrono::seconds(30));
    m.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A local page opens only when the owner typed its address, as here.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/page.html";
    orva::core::remember_typed_local_host((*state)->privacy.local_rule, url);
    (*state)->views.page_view->load_uri(url);
    pump([&] { return server.asked.load() && (*state)->visit.title == "Bench page"; }, std::chrono::seconds(30));
    if (server.asked) m.first_page_ms = std::chrono::duration<double, std::milli>(server.first_ask - start).count();
    pump([] { return false; }, std::chrono::seconds(1));
    m.rss_mb = static_cast<double>(tree_rss(getpid())) / (1024.0 * 1024.0);
    loop.close_requested();
    state->reset();
    engine->reset();
    pump([] { return false; }, std::chrono::seconds(1));
    return m;
}

Measure measure_epiphany(BenchSite& server, const fs::path& home) {
    Measure m;
    server.reset();
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/page.html";
    std::string profile = (home / "epiphany").string();
    std::vector<std::string> args = {"/usr/bin/epiphany-browser", "--private-instance", "--profile=" + profile, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return m;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!server.asked && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (server.asked) m.first_page_ms = std::chrono::duration<double, std::milli>(server.first_ask - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    m.rss_mb = static_cast<double>(tree_rss(pid)) / (1024.0 * 1024.0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return m;
}

void BM_StartupAgainstGnomeWeb(benchmark::State& bench) {
    if (!std::getenv("DISPLAY") || !open_gtk_engine({})) {
        bench.SkipWithError("no display: run under xvfb-run");
        return;
    }
    fs::path root = fs::temp_directory_path() / ("orva-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "orva-profiles");
    fs::permissions(root, fs::perms::owner_all);
    BenchSite server;
    bool peer = have_epiphany();
    Measure orva, web;
    int runs = 0;
    for (auto _ : bench) {
        auto o = measure_orva(server, root / "orva-profiles");
        bench.SetIterationTime(o.ready_ms / 1000.0);
        orva.ready_ms += o.ready_ms;
        orva.first_page_ms += o.first_page_ms;
        orva.rss_mb += o.rss_mb;
        if (peer) {
            auto w = measure_epiphany(server, root);
            if (w.first_page_ms <= 0) {
                peer = false;  // it never asked for the page: no figures to compare with
                bench.counters["web_failed"] = 1;
            }
            web.first_page_ms += w.first_page_ms;
            web.rss_mb += w.rss_mb;
        }
        ++runs;
    }
    if (runs == 0) return;
    bench.counters["orva_ready_ms"] = orva.ready_ms / runs;
    bench.counters["orva_first_page_ms"] = orva.first_page_ms / runs;
    bench.counters["orva_rss_mb"] = orva.rss_mb / runs;
    if (peer && web.first_page_ms > 0 && web.rss_mb > 0) {
        bench.counters["web_first_page_ms"] = web.first_page_ms / runs;
        bench.counters["web_rss_mb"] = web.rss_mb / runs;
        bench.counters["first_page_ratio"] = orva.first_page_ms / web.first_page_ms;
        bench.counters["memory_ratio"] = orva.rss_mb / web.rss_mb;
    }
    fs::remove_all(root);
}
BENCHMARK(BM_StartupAgainstGnomeWeb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
