#include "removal.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/numbers.hpp"
#include "install_paths.hpp"
#include "platform/linux/private_files.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

namespace {

/// Overwrites and deletes every regular file directly inside `folder`; links are deleted without
/// touching what they point to, folders are left for the removal. A `folder` that is a link is
/// not entered.
void wipe_files_in(const fs::path& folder, core::FileOps& ops) {
    auto kind = ops.kind(folder);
    if (!kind || *kind != core::FileKind::Folder) return;
    auto entries = ops.list(folder);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (entry.kind == core::FileKind::File || entry.kind == core::FileKind::Other)
            desktop::wipe_file(folder / entry.name);
}

}  // namespace

core::Status remove_dir_all_retry(const fs::path& folder, core::FileOps& ops, const RetryWait& wait) {
    core::Status removed;
    for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
        removed = ops.remove_all(folder);
        if (removed) {
            auto kind = ops.kind(folder);
            if (kind && *kind == core::FileKind::Missing) return {};
            removed = core::fail(kind ? core::CoreError::io(ENOTEMPTY) : kind.error());
        }
        if (attempt < kRemovalAttempts) wait(kRemovalPause);
    }
    return removed;
}

core::Status delete_user_data(const fs::path& data_folder, core::FileOps& ops, const RetryWait& wait) {
    // "pairing.bin" holds this computer's link private key, "cache.bin" the saved copy, and the
    // eggs in "crumbs" the changes not yet on the phone.
    wipe_files_in(data_folder, ops);
    wipe_files_in(data_folder / "crumbs", ops);
    return remove_dir_all_retry(data_folder, ops, wait);
}

std::optional<pid_t> find_running_program(const fs::path& install_folder, pid_t self, const fs::path& proc) {
    const fs::path versions = install_folder / "versions";
    const fs::path removing = install_folder / "versions.removing";
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return std::nullopt;
    std::optional<pid_t> found;
    while (auto* entry = ::readdir(dir)) {
        auto pid = core::read_decimal(entry->d_name, 4'194'304);
        if (!pid || static_cast<pid_t>(*pid) == self) continue;
        std::error_code error;
        fs::path exe = fs::read_symlink(proc / entry->d_name / "exe", error);
        if (error) continue;
        // A program whose file was deleted or renamed away while it runs still runs.
        constexpr std::string_view kDeleted = " (deleted)";
        std::string text = exe.native();
        if (text.ends_with(kDeleted)) exe = text.substr(0, text.size() - kDeleted.size());
        if (lies_inside(exe, versions) || lies_inside(exe, removing)) {
            found = static_cast<pid_t>(*pid);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd watch{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready > 0;
}

}  // namespace orva::installer
