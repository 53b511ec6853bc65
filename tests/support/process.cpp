/*
 * Runs a child program to its end, feeding its standard input and gathering its standard output
 * through two pipes, and finds or makes the folders tests work in. After the spawn, one poll loop
 * serves both pipes until the child's output ends, and only then is the child waited for.
 */
#include "support/process.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orva::test {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    std::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
    ProcessResult result;
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 lack
    // the flag and survive. If the child inherited the write end of its own input, it would never
    // see that input end.
    if (pipe2(to_child, O_CLOEXEC) != 0) return result;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the output's write end, or its read below would never
    // report end of file.
    close(to_child[0]);
    close(from_child[1]);
    // A failed spawn leaves the defaults: exit code -1 and no output.
    if (rc != 0) {
        close(to_child[1]);
        close(from_child[0]);
        return result;
    }
    std::size_t written = 0;
    bool input_open = true;
    // Empty input is closed at once, so a child that reads sees end of file instead of waiting.
    if (input.empty()) {
        close(to_child[1]);
        input_open = false;
    }
    char buffer[4096];
    while (true) {
        // poll ignores a negative descriptor, which takes the input pipe out once it is closed.
        pollfd fds[2] = {{from_child[0], POLLIN, 0}, {input_open ? to_child[1] : -1, POLLOUT, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (input_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(to_child[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(to_child[1]);
                input_open = false;
            }
        }
        // A hang-up still leads to a read, so output left in the pipe is collected before read
        // returns 0 and ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(from_child[0], buffer, sizeof buffer);
            if (n <= 0) break;
            result.out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (input_open) close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and reports -1, the same value as one that
    // never started.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("ORVA_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orva-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer; on failure the returned path is empty.
    char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

}  // namespace orva::test
