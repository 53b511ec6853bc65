// "--uninstall" and the removal step "--remove". A running program may delete its own file on
// Linux, so the uninstaller deletes the install folder itself and reports only once that is
// done; "--remove" is kept for a copy started from elsewhere.
#include <cstdint>
#include <string>

#include "base/numbers.hpp"
#include "messages.hpp"
#include "modes.hpp"
#include "language.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

namespace {

bool is_installed(const InstallPaths& paths, core::FileOps& ops) {
    for (const auto& file : {paths.install_folder / "current.txt", paths.launcher}) {
        auto kind = ops.kind(file);
        if (!kind || *kind != core::FileKind::Missing) return true;
    }
    return false;
}

/// Moves "versions" aside so that a launch from now on finds no program. A leftover of a removal
/// that failed earlier goes first; when the move still fails, the versions folder goes with the
/// install folder.
void move_versions_aside(const InstallPaths& paths, InstallerContext& context) {
    fs::path versions = paths.install_folder / "versions", removing = paths.install_folder / "versions.removing";
    (void)remove_dir_all_retry(removing, *context.ops, context.wait);
    auto kind = context.ops->kind(versions);
    if (kind && *kind == core::FileKind::Folder) (void)context.ops->rename(versions, removing);
}

}  // namespace

ExitCode run_uninstall(const InstallPaths& paths, InstallerContext& context, bool quiet, bool delete_data) {
    UserPrompt& prompt = *context.prompt;
    core::FileOps& ops = *context.ops;
    if (!is_installed(paths, ops)) {
        tell_user(prompt, quiet, in_language(text::kNotInstalled, context.spanish), MessageKind::Information);
        (void)ops.remove_file(paths.uninstall_record);
        return ExitCode::Done;
    }
    if (!quiet && !prompt.ask_yes_no(std::string(in_language(text::kRemoveQuestion, context.spanish)), false))
        return ExitCode::Declined;
    // The uninstaller itself runs from the install folder, never from a version folder.
    if (find_running_program(paths.install_folder, context.self)) {
        tell_user(prompt, quiet, in_language(text::kOpenWhileRemoving, context.spanish), MessageKind::Error);
        return ExitCode::ProgramOpen;
    }
    bool from_install_folder = context.executable && lies_inside(*context.executable, paths.install_folder);
    move_versions_aside(paths, context);
    bool remove_data = quiet ? delete_data
                             : prompt.ask_yes_no(std::string(in_language(text::kDeleteDataQuestion, context.spanish)),
                                                 true);

    (void)ops.remove_file(paths.desktop_entry);
    (void)ops.remove_file(paths.uninstall_record);
    core::Status data = remove_data ? delete_user_data(paths.data_folder, ops, context.wait) : core::Status();
    core::Status folder = remove_dir_all_retry(paths.install_folder, ops, context.wait);

    if (!folder && from_install_folder) {
        tell_user(prompt, quiet,
                  fill_text(in_language(text::kFolderLeft, context.spanish),
                            {system_error_text(folder.error()), paths.install_folder.native()}),
                  MessageKind::Error);
    }
    if (!data) {
        tell_user(prompt, quiet,
                  fill_text(in_language(text::kDataLeft, context.spanish),
                            {system_error_text(data.error()), paths.data_folder.native()}),
                  MessageKind::Error);
    }
    if (!folder || !data) return ExitCode::Failed;
    if (from_install_folder)
        tell_user(prompt, quiet, in_language(text::kRemoved, context.spanish), MessageKind::Information);
    return ExitCode::Done;
}

ExitCode run_removal_step(const InstallPaths& paths, InstallerContext& context,
                          const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return ExitCode::Failed;
    if (!is_install_dir(arguments[1], paths.install_folder)) return ExitCode::Failed;
    if (arguments.size() >= 3) {
        auto pid = core::read_decimal(arguments[2], UINT32_MAX, {.plus_sign = true});
        if (pid && *pid > 0 && *pid <= INT32_MAX)
            (void)wait_for_process_end(static_cast<pid_t>(*pid), context.uninstaller_wait);
    }
    // The folder this program computed, never the text it was given: the two name the same
    // folder, but the text may lead there through links.
    return remove_dir_all_retry(paths.install_folder, *context.ops, context.wait) ? ExitCode::Done : ExitCode::Failed;
}

}  // namespace orva::installer
