// Starting another program without a shell and without waiting for it: the hand-over to another
// installed version and the installer's launcher.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include "base/errors.hpp"

namespace orva::core {

/// What a program is started with: its arguments after its own path, the folder it starts in
/// (this process's when none), and variables ("NAME=value") added to this process's environment,
/// each replacing one of the same name.
struct ProgramStart {
    std::span<const std::string> arguments = {};
    std::optional<std::filesystem::path> working_folder = std::nullopt;
    std::span<const std::string> extra_environment = {};
};

/// Starts `program` as `start` says, without waiting for it. The child's process id, or `Io`
/// with the errno of the failure: a program that cannot be executed (not executable, not a
/// program) fails here too, not in the child.
Result<pid_t> start_program(const std::filesystem::path& program, const ProgramStart& start = {});

}  // namespace orva::core
