#include "support/installer_fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/secret.hpp"

extern char** environ;

namespace orva::installer::test {

namespace fs = std::filesystem;

fs::path built_program(const std::string& name) {
    // The programs are looked up beside the running test binary, so the working folder does not
    // matter. If the link cannot be read, the result is the bare name.
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path() / name;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::error_code error;
    if (!fs::exists(root, error)) return entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        // A link to a file counts as a regular file here and is listed with the bytes of its
        // target.
        entries.emplace_back(name, it->is_regular_file() ? read_text(it->path()) : std::string("<folder>"));
    }
    // The iterator promises no order; sorted, two snapshots of the same tree compare equal.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void RecordingPrompt::tell(MessageKind kind, const std::string& text) {
    told.push_back({kind, text});
    if (on_tell) on_tell(text);
}

bool RecordingPrompt::ask_yes_no(const std::string& text, bool warning) {
    asked.emplace_back(text, warning);
    if (answers.empty()) {
        // ADD_FAILURE marks the test as failed but does not leave the function, so the run goes on
        // as if the user had said no.
        ADD_FAILURE() << "asked without an answer: " << text;
        return false;
    }
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

WaitingProgram::WaitingProgram(const fs::path& program) {
    int pipe_ends[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its own input
    // would never reach its end and stop() would hang. The copy that adddup2 makes as descriptor 0
    // does stay open.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    std::vector<std::string> variables{"ORVA_STAND_IN_WAIT=1"};
    for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
    std::vector<char*> envp;
    // The pointers lead into the strings of `variables`, so they are taken only once that vector
    // has stopped growing.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[0]);
    input_ = pipe_ends[1];
}

WaitingProgram::~WaitingProgram() { stop(); }

void WaitingProgram::stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

InstallerTest::InstallerTest() {
    data_home_ = home_.path() / "data";
    fs::create_directories(data_home_);
    paths_ = install_paths(data_home_);
    program_bytes_ = read_text(built_program("orva_stand_in"));
    setup_ = home_.path() / "download" / "orva_setup";
    write_text(setup_, program_bytes_);
    fs::permissions(setup_, fs::perms::owner_all);
    auto bytes_of = [](const std::string& text) { return core::as_bytes(text); };
    payload_ = {{"orva", bytes_of(program_bytes_), true},
                {"orva-feed.txt", bytes_of(feed_), false},
                {"orva-release.pub", bytes_of(key_), false},
                {"orva-web-extension/orva-page-filter.so", bytes_of(filter_), false}};
    context_.data_home = data_home_;
    context_.executable = setup_;
    context_.payload = payload_;
    context_.prompt = &prompt_;
    context_.wait = [this](std::chrono::milliseconds pause) { waits_.push_back(pause); };
    context_.self = getpid();
    record_ = home_.path() / "started.txt";
    // Set in this process's own environment, from which WaitingProgram also copies; the destructor
    // takes it out again for the next test.
    setenv("ORVA_STAND_IN_RECORD", record_.c_str(), 1);
}

InstallerTest::~InstallerTest() {
    reap_children();
    unsetenv("ORVA_STAND_IN_RECORD");
}

ExitCode InstallerTest::run(const std::vector<std::string>& arguments) { return run_installer(arguments, context_); }

void InstallerTest::reap_children() {
    // Ends when no child is left. A WaitingProgram that is still running would block this for
    // good, so it must be stopped first.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
}

std::vector<std::string> InstallerTest::started_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void InstallerTest::install_quietly() {
    auto executable = context_.executable;
    // Runs as the setup program even after act_as_launcher(), then puts back the program the test
    // had chosen.
    context_.executable = setup_;
    ASSERT_EQ(run({"--quiet"}), ExitCode::Done);
    context_.executable = executable;
}

void InstallerTest::act_as_launcher() { context_.executable = paths_.launcher; }

}  // namespace orva::installer::test
