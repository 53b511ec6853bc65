/*
 * Starts a child process from an environment, an argument list and an optional working folder, all
 * built in this process before the spawn. The child is not waited for; its process id goes to the
 * caller.
 */
#include "update/program_start.hpp"

#include <string_view>
#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace orva::core {
namespace {

/// "NAME=" of a "NAME=value" entry.
std::string_view variable_name(std::string_view entry) {
    // The "=" stays in the name, so "PATH=/bin" gives "PATH=" and cannot match "PATHS=/bin". An
    // entry without "=" is compared whole.
    auto equals = entry.find('=');
    return entry.substr(0, equals == std::string_view::npos ? entry.size() : equals + 1);
}

}  // namespace

Result<pid_t> start_program(const std::filesystem::path& program, const ProgramStart& start) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& extra : start.extra_environment)
            replaced = replaced || variable_name(extra) == variable_name(text);
        if (!replaced) variables.emplace_back(text);
    }
    variables.insert(variables.end(), start.extra_environment.begin(), start.extra_environment.end());
    // These pointers lead into the strings of `variables`, which must not change or grow until the
    // spawn has returned. The same holds for `argv` and `argument_texts`.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string path = program.string();
    std::vector<std::string> argument_texts{path};
    argument_texts.insert(argument_texts.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argument_texts) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(CoreError::io(rc));
    std::string folder = start.working_folder ? start.working_folder->string() : std::string();
    // The folder change happens in the child before the program is executed, so this process keeps
    // its own working folder.
    int rc = start.working_folder ? posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) : 0;
    pid_t pid = 0;
    // `posix_spawn` returns its error number and does not report it through `errno`, so `rc` is
    // what the caller gets.
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(CoreError::io(rc));
    return pid;
}

}  // namespace orva::core
