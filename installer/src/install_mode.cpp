// Install mode: the version folder, the launcher, the version files, the desktop entry and the
// uninstall record.
#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "desktop_entry.hpp"
#include "dotted_version.hpp"
#include "file_writes.hpp"
#include "messages.hpp"
#include "modes.hpp"
#include "update/program_start.hpp"
#include "language.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

namespace {

const PayloadFile* find_program(InstallerPayload payload) {
    for (const auto& file : payload)
        if (file.name == kProgramName) return &file;
    return nullptr;
}

/// How the install folder stands against this setup.
enum class Found { Fresh, Reinstall, Upgrade, Newer };

struct Installed {
    Found found = Found::Fresh;
    std::string version;  // the trimmed text of "current.txt" when it is a version
};

Installed read_installed(const fs::path& install_folder, core::FileOps& ops) {
    auto bytes = core::read_file_limited(ops, install_folder / "current.txt", 4096);
    if (!bytes || !*bytes) return {};
    std::string text(core::trim_white_space(core::as_text(**bytes)));
    auto installed = parse_dotted_version(text);
    if (!installed) return {};
    auto order = compare_dotted_versions(*installed, *parse_dotted_version(kInstallerVersion));
    if (order == 0) return {Found::Reinstall, text};
    return {order < 0 ? Found::Upgrade : Found::Newer, text};
}

/// Steps that must all work: the version folder, the payload, the launcher, the version files.
/// What was written before a failure stays; a later run of the setup writes it all again.
core::Status write_program(const InstallPaths& paths, InstallerContext& context, const Installed& installed,
                           std::uint64_t& written_bytes) {
    fs::path version_folder = paths.install_folder / "versions" / std::string(kInstallerVersion);
    ORVA_TRY(context.ops->make_folders(version_folder));
    for (const auto& file : context.payload) {
        fs::path target = version_folder / std::string(file.name);
        ORVA_TRY(context.ops->make_folders(target.parent_path()));
        ORVA_TRY(write_atomic(target, file.bytes, file.executable ? 0755 : 0644));
        written_bytes += file.bytes.size();
    }
    if (context.executable) {
        auto self = ORVA_TRY(context.ops->read_file(*context.executable));
        if (!self) return core::fail(core::CoreError::io(ENOENT));
        ORVA_TRY(write_atomic(paths.launcher, *self, 0755));
        written_bytes += self->size();
    }
    if (installed.found == Found::Upgrade)
        ORVA_TRY(write_atomic(paths.install_folder / "previous.txt", core::as_bytes(installed.version)));
    return write_atomic(paths.install_folder / "current.txt", core::as_bytes(kInstallerVersion));
}

bool write_desktop_entry(const InstallPaths& paths, InstallerContext& context) {
    auto entry = desktop_entry_text(paths.launcher, paths.install_folder);
    if (!entry) return false;
    (void)context.ops->make_folders(paths.desktop_entry.parent_path());
    return write_atomic(paths.desktop_entry, core::as_bytes(*entry)).has_value();
}

bool write_uninstall_record(const InstallPaths& paths, std::uint64_t written_bytes) {
    auto record = uninstall_record_text(paths.launcher, paths.install_folder, estimated_kib(written_bytes));
    return write_atomic(paths.uninstall_record, core::as_bytes(record)).has_value();
}

}  // namespace

ExitCode run_install(const InstallPaths& paths, InstallerContext& context, bool quiet) {
    UserPrompt& prompt = *context.prompt;
    if (!find_program(context.payload)) {
        tell_user(prompt, quiet, in_language(text::kNoRelease, context.spanish), MessageKind::Error);
        return ExitCode::NoRelease;
    }
    Installed installed = read_installed(paths.install_folder, *context.ops);
    if (installed.found == Found::Newer) {
        tell_user(prompt, quiet,
                  fill_text(in_language(text::kNewerInstalled, context.spanish),
                            {installed.version, kInstallerVersion}),
                  MessageKind::Information);
        return ExitCode::NewerInstalled;
    }

    std::uint64_t written_bytes = 0;
    if (auto written = write_program(paths, context, installed, written_bytes); !written) {
        // A running program's file is replaced by a rename on Linux; only a file that is being
        // executed refuses to be opened for writing.
        if (written.error().error_number() == ETXTBSY) {
            tell_user(prompt, quiet, in_language(text::kOpenWhileInstalling, context.spanish), MessageKind::Error);
            return ExitCode::ProgramOpen;
        }
        tell_user(prompt, quiet,
                  fill_text(in_language(text::kInstallFailed, context.spanish), {system_error_text(written.error())}),
                  MessageKind::Error);
        return ExitCode::Failed;
    }

    bool in_menu = write_desktop_entry(paths, context);
    bool recorded = write_uninstall_record(paths, written_bytes);
    if (quiet) return ExitCode::Done;

    // Started through the launcher, as the menu entry starts it; a failure is not worth a message.
    (void)core::start_program(paths.launcher, {.working_folder = paths.install_folder});
    std::string message = fill_text(in_language(text::kInstalled, context.spanish), {kInstallerVersion});
    message += in_menu ? in_language(text::kInMenu, context.spanish) : in_language(text::kNoMenuEntry, context.spanish);
    if (!recorded) message += in_language(text::kNoUninstallRecord, context.spanish);
    tell_user(prompt, quiet, message, MessageKind::Information);
    return ExitCode::Done;
}

}  // namespace orva::installer
