// Launcher mode: the copy named "Orva" in the install folder starts the version "current.txt"
// names, and the one "previous.txt" names when that one is missing or cannot start.
#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "dotted_version.hpp"
#include "messages.hpp"
#include "modes.hpp"
#include "update/program_start.hpp"
#include "language.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

namespace {

/// The program a version file names, when the file reads as a version and the program is a file.
std::optional<fs::path> candidate(const InstallPaths& paths, core::FileOps& ops, const char* version_file) {
    auto bytes = core::read_file_limited(ops, paths.install_folder / version_file, 4096);
    if (!bytes || !*bytes) return std::nullopt;
    std::string version(core::trim_white_space(core::as_text(**bytes)));
    if (!parse_dotted_version(version)) return std::nullopt;
    fs::path program = paths.install_folder / "versions" / version / kProgramName;
    auto kind = ops.kind(program);
    if (!kind || *kind != core::FileKind::File) return std::nullopt;
    return program;
}

}  // namespace

ExitCode run_launcher(const InstallPaths& paths, InstallerContext& context, const std::vector<std::string>& arguments,
                      bool quiet) {
    std::vector<std::string> passed;
    std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(passed),
                 [](const std::string& argument) { return argument != "--quiet"; });
    std::optional<core::CoreError> start_failure;
    for (const char* version_file : {"current.txt", "previous.txt"}) {
        auto program = candidate(paths, *context.ops, version_file);
        if (!program) continue;
        auto started = core::start_program(*program, {.arguments = passed, .working_folder = program->parent_path()});
        if (started) return ExitCode::Done;
        start_failure = started.error();
    }
    if (start_failure) {
        tell_user(*context.prompt, quiet,
                  fill_text(in_language(text::kCouldNotStart, context.spanish), {system_error_text(*start_failure)}),
                  MessageKind::Error);
        return ExitCode::Failed;
    }
    tell_user(*context.prompt, quiet, in_language(text::kProgramMissing, context.spanish), MessageKind::Error);
    return ExitCode::Failed;
}

}  // namespace orva::installer
