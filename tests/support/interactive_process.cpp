/*
 * Runs a program in the background and talks to it through its standard streams. The constructor
 * spawns it and starts a reader thread that appends what it prints to `output_`; `wait_for` and
 * `output` look at that text under `mutex_`. When setup fails, `pid_` stays -1 and no reader runs.
 */
#include "support/interactive_process.hpp"

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orva::test {

InteractiveProcess::InteractiveProcess(const std::vector<std::string>& argv) {
    // Standard input is a socket, so that writing to a program that has died raises no SIGPIPE.
    int input[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All four descriptors are close-on-exec, but the copies dup2 makes are not, so the program
    // keeps just 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, input[1], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    // The parent must drop its copy of the output's write end, or the reader would never see end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[1]);
    ::close(output[1]);
    in_ = input[0];
    out_ = output[0];
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified.
        pid_ = -1;
        return;
    }
    reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            // Taken after the blocking read, so a silent program doesn't lock out `output`.
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

InteractiveProcess::~InteractiveProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    // The reader ends once no process holds the write end. Joining it before closing `out_` keeps
    // it from reading a closed or reused descriptor.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
}

bool InteractiveProcess::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(in_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool InteractiveProcess::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // Searches everything since the start, so text printed before the call counts too.
            if (output_.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string InteractiveProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void InteractiveProcess::kill() {
    // `pid_` is kept, as the destructor still has to reap the process.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace orva::test
