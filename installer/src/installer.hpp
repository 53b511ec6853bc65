// `orva_setup`: installs the browser for the current user, and, copied into the install folder
// as "Orva", serves as its launcher and uninstaller. `run_installer` picks the one mode a
// command line asks for and returns the process's exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/file_ops.hpp"
#include "payload.hpp"
#include "removal.hpp"
#include "user_prompt.hpp"

namespace orva::installer {

/// The process's exit codes.
enum class ExitCode : int {
    Done = 0,
    Failed = 1,
    NoRelease = 2,
    NewerInstalled = 3,
    ProgramOpen = 4,
    Declined = 5,
};

/// What a run knows of its surroundings; `installer_main` fills it from the system, tests with
/// their own folders, payload, answers and waits.
struct InstallerContext {
    std::optional<std::filesystem::path> data_home;   // none: the system did not say
    std::optional<std::filesystem::path> executable;  // the running executable's full path
    InstallerPayload payload;
    UserPrompt* prompt = nullptr;
    core::FileOps* ops = &core::posix_file_ops();
    RetryWait wait;
    /// How long the removal step waits for the uninstaller named on its command line.
    std::chrono::milliseconds uninstaller_wait{30'000};
    pid_t self = 0;
    /// Whether the texts are shown in Spanish (the system's language for messages).
    bool spanish = false;
};

/// Runs the mode that `arguments` (the command line after the program's path) ask for.
ExitCode run_installer(const std::vector<std::string>& arguments, InstallerContext& context);

/// The program's entry: `run_installer` with this system's context; returns the exit code.
int installer_main(int argc, char** argv);

}  // namespace orva::installer
