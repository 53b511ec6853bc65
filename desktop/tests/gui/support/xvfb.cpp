/*
 * Starts and ends a private X server and runs the command-line tools that look at its screen. The
 * server object picks a display number and holds the process; the window search, the screenshots
 * and the picture measure go through run_program, which collects a tool's output through a pipe.
 * The window search passes no display of its own, so DISPLAY must be set before it is called,
 * while the screenshots are told theirs.
 */
#include "support/xvfb.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orva::desktop::test {

namespace fs = std::filesystem;

Xvfb::Xvfb() {
    for (int n = 60; n < 400; ++n) {
        // Either the socket or the lock file marks a number as taken, so both are looked for
        // before a server is started on it.
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        display_ = ":" + std::to_string(n);
        std::vector<std::string> args = {"Xvfb", display_,  "-noreset", "-nolisten",
                                         "tcp",  "-screen", "0",        "1400x900x24"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The program could not be started at all, so another display number would not help; ok()
        // stays false.
        if (rc != 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                // The socket may be another test's server that won the race for this number: the
                // lock file names the server that holds the display.
                std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
                long holder = 0;
                // Both checks are needed: the socket shows that a server listens, and the process
                // id in the lock file shows that it is ours.
                if (lock >> holder && holder == pid) {
                    pid_ = pid;
                    return;
                }
                // A holder of 0 means no process id could be read yet, so the wait goes on;
                // another id means the number is lost and the next one is tried.
                if (lock.is_open() && holder != 0) break;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost a race for this number
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ < 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string run_program(const std::vector<std::string>& args, int* status, bool with_stderr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    std::vector<char*> argv;
    // posix_spawnp wants writable strings, which the const arguments cannot give; the copy must
    // outlive the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading, or read would never see the end of the
    // output.
    close(pipe_fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
        // The output is drained before the wait, since a child that fills the pipe blocks until
        // someone reads. The status is passed on as waitpid gives it: 0 for a clean exit, but 256
        // for exit code 1 on Linux.
        int st = 0;
        waitpid(pid, &st, 0);
        if (status) *status = st;
    } else if (status) {
        *status = -1;
    }
    close(pipe_fds[0]);
    return out;
}

std::string wait_for_window(const std::string& name, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        auto found = run_program({"xdotool", "search", "--onlyvisible", "--name", name}, &status);
        // xdotool prints one window id a line; the first is taken.
        if (status == 0 && !found.empty()) return found.substr(0, found.find('\n'));
        if (std::chrono::steady_clock::now() > deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

fs::path save_screenshot(const std::string& display, const std::string& name) {
    const char* binary = std::getenv("ORVA_BINARY_DIR");
    fs::path folder = fs::path(binary ? binary : fs::temp_directory_path().string()) / "test-artifacts";
    fs::create_directories(folder);
    fs::path path = folder / (name + ".png");
    take_screenshot(display, path);
    return path;
}

void take_screenshot(const std::string& display, const fs::path& path) {
    run_program({"import", "-display", display, "-window", "root", path.string()});
}

double picture_spread(const fs::path& picture, const std::string& crop) {
    auto out = run_program({"/usr/bin/convert", picture.string(), "-crop", crop, "+repage", "-colorspace", "Gray",
                            "-format", "%[fx:standard_deviation]", "info:"});
    return out.empty() ? 0.0 : std::atof(out.c_str());
}

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one. In "42 (a) b) S 7" that leaves " S 7": state S,
        // parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // A zombie has already ended and merely waits to be reaped, so it does not count as a
        // child.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

}  // namespace orva::desktop::test
