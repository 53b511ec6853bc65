// Start-up of the real shell on the real engine: the time until the UI page says it is ready and
// until the first page is asked for, and the proportional memory (PSS, so shared pages count
// once) and CPU time of Orva and its engine processes once that page is shown; next to two peers
// on the same engine opening the same page: a bare WebKitGTK window (WebKitGTK's MiniBrowser) and
// GNOME Web. GNOME Web runs the way it works here: its sandbox off (inside it, its extension's
// portal call finds no D-Bus connection and its web process crash-loops), in its own
// dbus-run-session, with a fresh HOME. Each program's "_sandboxed" counter says whether its web
// processes ran under bubblewrap. Every run asks for a page under a name of its own, so processes
// left from an earlier run cannot be taken for this one, and each peer's whole process group is
// ended after it. The "_ratio" counters divide Orva's figure by the peer's. Needs a display: run
// it under xvfb-run. GNOME Web is installed on first use when it is missing and the bench runs as
// root; otherwise install it first with `apt-get install epiphany-browser` (it is in no
// scripts/packages list, since no test needs it).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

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
/// ("GET /page"), and notes when the page of the current run was first asked for. Each run has
/// its own page name, so a request from a process left over from an earlier run is not counted.
struct BenchSite {
    std::mutex mutex;
    std::string page = "/page-0.html";
    int run = 0;
    std::atomic<bool> asked{false};
    Clock::time_point first_ask{};
    orva::desktop::test::PageServer server{[this](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.find(page + " ") == std::string::npos) return orva::desktop::test::PageReply{"404 Not Found", ""};
        if (!asked.exchange(true)) first_ask = Clock::now();
        return orva::desktop::test::PageReply{
            "200 OK", "<!doctype html><title>Bench page</title><h1>Hello</h1><p>A local page.</p>"};
    }};
    std::uint16_t port = server.port();

    /// A fresh page name for the next run; its address.
    std::string next_url() {
        std::lock_guard lock(mutex);
        page = "/page-" + std::to_string(++run) + ".html";
        asked = false;
        return "http://127.0.0.1:" + std::to_string(port) + page;
    }
};

/// What the process tree under a root holds: PSS, CPU time so far, and whether a web process runs
/// under bubblewrap.
struct TreeUse {
    double pss_mb = 0;
    double cpu_seconds = 0;
    bool sandboxed = false;
};

std::string read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// The process tree under `root` (itself included); "dbus-daemon" and "dbus-run-session", the
/// peers' own message bus, are left out of the memory and CPU figures.
TreeUse tree_use(pid_t root) {
    struct Proc {
        pid_t parent = 0;
        std::string name;
        double cpu = 0;
    };
    std::map<pid_t, Proc> procs;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto line = read_line(entry.path() / "stat");
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid,
                        &utime, &stime) != 4)
            continue;
        procs[std::stoi(name)] = {ppid, read_line(entry.path() / "comm"), static_cast<double>(utime + stime) / ticks};
    }
    TreeUse use;
    for (const auto& [pid, proc] : procs) {
        bool inside = false;
        for (pid_t p = pid; p > 1 && !inside; p = procs.count(p) ? procs[p].parent : 0) inside = p == root;
        if (!inside) continue;
        if (proc.name == "bwrap") use.sandboxed = true;
        if (proc.name == "dbus-daemon" || proc.name == "dbus-run-session") continue;
        use.cpu_seconds += proc.cpu;
        std::ifstream rollup(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
        std::string key;
        while (rollup >> key) {
            if (key == "Pss:") {
                double kb = 0;
                rollup >> kb;
                use.pss_mb += kb / 1024.0;
                break;
            }
            std::string rest;
            std::getline(rollup, rest);
        }
    }
    return use;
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
    double ready_ms = 0, first_page_ms = 0, pss_mb = 0, cpu_seconds = 0;
    bool sandboxed = false;
    bool failed = false;
};

Measure measure_orva(BenchSite& server, const fs::path& profiles) {
    Measure m;
    std::string url = server.next_url();
    auto start = Clock::now();
    auto cpu_before = tree_use(getpid()).cpu_seconds;
    auto queue = std::make_shared<EventQueue>();
    GtkLoop loop;
    auto engine = open_gtk_engine({[&] { loop.window_resized(); }, [&] { loop.close_requested(); }});
    if (!engine) return m;
    auto state = start_shell(**engine, UserEventSender(queue), profiles, 0, {},
                             [&](AppState&) -> std::expected<std::uint16_t, std::string> { return server.port; });
    if (!state) return m;
    ShellLoop shell_loop(queue, **state);
    loop.attach(shell_loop);
    if (!pump([&] { return (*state)->views.ui_source.has_value(); }, std::chrono::seconds(30))) {
        m.failed = true;  // the UI page never said it was ready: what the shell noted says why
        for (const auto& line : (*state)->errors.lines()) std::fprintf(stderr, "orva: %s\n", line.c_str());
    }
    m.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A local page opens only when the owner typed its address, as here.
    orva::core::remember_typed_local_host((*state)->privacy.local_rule, url);
    (*state)->views.page_view->load_uri(url);
    pump([&] { return server.asked.load() && (*state)->visit.title == "Bench page"; }, std::chrono::seconds(30));
    if (server.asked) {
        m.first_page_ms = std::chrono::duration<double, std::milli>(server.first_ask - start).count();
    } else {
        m.failed = true;
    }
    // The same 5 seconds from the start as the peers get.
    pump([&] { return Clock::now() - start >= std::chrono::seconds(5); }, std::chrono::seconds(30));
    auto use = tree_use(getpid());
    m.pss_mb = use.pss_mb;
    m.cpu_seconds = use.cpu_seconds - cpu_before;
    m.sandboxed = use.sandboxed;
    loop.close_requested();
    state->reset();
    engine->reset();
    pump([] { return false; }, std::chrono::seconds(1));
    return m;
}

/// Runs a peer in a process group of its own with `env` added, waits for its first ask of this
/// run's page, takes its figures 5 seconds after its start, then ends the whole group.
Measure measure_peer(BenchSite& server, std::vector<std::string> args, const std::vector<std::string>& env) {
    Measure m;
    args.push_back(server.next_url());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& mine : env) replaced |= entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
        if (!replaced) environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto start = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        m.failed = true;
        return m;
    }
    auto deadline = start + std::chrono::seconds(30);
    while (!server.asked && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (server.asked) {
        m.first_page_ms = std::chrono::duration<double, std::milli>(server.first_ask - start).count();
    } else {
        m.failed = true;
    }
    while (Clock::now() - start < std::chrono::seconds(5)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto use = tree_use(pid);
    m.pss_mb = use.pss_mb;
    m.cpu_seconds = use.cpu_seconds;
    m.sandboxed = use.sandboxed;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(-pid, SIGKILL);  // whatever of the group is still there
    waitpid(pid, nullptr, 0);
    return m;
}

const char* const kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

/// Sums of the runs of one program and its counters.
struct Totals {
    Measure sum;
    int runs = 0;
    bool failed = false;

    void add(const Measure& m) {
        if (m.failed) failed = true;
        sum.ready_ms += m.ready_ms;
        sum.first_page_ms += m.first_page_ms;
        sum.pss_mb += m.pss_mb;
        sum.cpu_seconds += m.cpu_seconds;
        sum.sandboxed = sum.sandboxed || m.sandboxed;
        ++runs;
    }
    double first_page() const { return sum.first_page_ms / runs; }
    double pss() const { return sum.pss_mb / runs; }
    double cpu() const { return sum.cpu_seconds / runs; }
};

void report(benchmark::State& bench, const std::string& name, const Totals& t, const Totals* orva) {
    if (t.runs == 0) return;
    if (t.failed) {
        bench.counters[name + "_failed"] = 1;
        return;
    }
    bench.counters[name + "_first_page_ms"] = t.first_page();
    bench.counters[name + "_pss_mb"] = t.pss();
    bench.counters[name + "_cpu_s"] = t.cpu();
    bench.counters[name + "_sandboxed"] = t.sum.sandboxed ? 1 : 0;
    if (orva) {
        bench.counters[name + "_first_page_ratio"] = orva->first_page() / t.first_page();
        bench.counters[name + "_memory_ratio"] = orva->pss() / t.pss();
        bench.counters[name + "_cpu_ratio"] = orva->cpu() / t.cpu();
    }
}

void BM_StartupAgainstGnomeWeb(benchmark::State& bench) {
    // Only the display is checked here: an engine opened and dropped before the measured one
    // would be a different start from the program's.
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under xvfb-run");
        return;
    }
    fs::path root = fs::temp_directory_path() / ("orva-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "orva-profiles");
    fs::create_directories(root / "runtime");
    fs::permissions(root, fs::perms::owner_all);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    // The engine's sandbox and its helpers need a runtime folder of the user's own.
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    BenchSite server;
    bool epiphany = have_epiphany();
    bool minibrowser = access(kMiniBrowser, X_OK) == 0;
    Totals orva, bare, web;
    for (auto _ : bench) {
        auto o = measure_orva(server, root / "orva-profiles");
        bench.SetIterationTime(o.ready_ms / 1000.0);
        orva.add(o);
        if (minibrowser) bare.add(measure_peer(server, {kMiniBrowser}, {}));
        if (epiphany) {
            // A fresh HOME for every run, so nothing of an earlier run's profile is reused.
            auto home = root / ("web-home-" + std::to_string(web.runs));
            fs::create_directories(home);
            web.add(measure_peer(server,
                                 {"/usr/bin/dbus-run-session", "--", "/usr/bin/epiphany-browser", "--private-instance",
                                  "--profile=" + (home / "profile").string()},
                                 {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"}));
        }
    }
    if (orva.runs == 0) return;
    bench.counters["orva_ready_ms"] = orva.sum.ready_ms / orva.runs;
    report(bench, "orva", orva, nullptr);
    report(bench, "bare", bare, orva.failed ? nullptr : &orva);
    report(bench, "web", web, orva.failed ? nullptr : &orva);
    fs::remove_all(root);
}
BENCHMARK(BM_StartupAgainstGnomeWeb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
