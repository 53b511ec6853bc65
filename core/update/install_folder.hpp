// The install folder: one folder per installed version under "versions", the version files
// that say which one starts ("current.txt"), which one to go back to ("previous.txt") and which
// one not to install again ("skip.txt"), where the running program finds itself, and the lock
// that keeps two writers of the folder apart.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/file_ops.hpp"

namespace orva::core {

/// The three numbers of a version text.
struct VersionNumbers {
    std::uint32_t major = 0, minor = 0, patch = 0;
    friend auto operator<=>(const VersionNumbers&, const VersionNumbers&) = default;
};

/// The numbers of a version text (three dot-separated parts of 1 to 9 digits); none otherwise.
std::optional<VersionNumbers> parse_version(std::string_view text);

/// The greater of two version texts; a text that is not a version text loses.
std::string greater_version(const std::string& a, const std::string& b);

/// The program's file names and platform on this system.
inline constexpr std::string_view kProgramFile = "orva";
inline constexpr std::string_view kLauncherFile = "Orva";
inline constexpr std::string_view kPlatform = "linux-x86_64";
/// The version a copy that is not installed reports.
inline constexpr std::string_view kUninstalledVersion = "0.1.0";

enum class LayoutKind : std::uint8_t { Installer, AppImage };

/// Where the running program is installed.
struct InstallLayout {
    std::filesystem::path root;            // the install folder
    std::string version;                   // the running version
    std::filesystem::path program_folder;  // holds the feed file and the release-key file
    LayoutKind kind = LayoutKind::Installer;
    friend bool operator==(const InstallLayout&, const InstallLayout&) = default;
};

/// What the layout is found from: the running executable's full path, the AppImage variables
/// (`APPDIR`'s value; whether `APPIMAGE` is set) and the per-user data folder.
struct LayoutInputs {
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> appdir;
    bool appimage_set = false;
    std::optional<std::filesystem::path> data_folder;
};

/// The installer layout when an ancestor of the executable is a version folder under a folder
/// named "versions"; else the AppImage layout; else none.
std::optional<InstallLayout> find_install_layout(const LayoutInputs& inputs, FileOps& ops = posix_file_ops());

/// The running program's executable ("/proc/self/exe").
std::optional<std::filesystem::path> running_executable();

/// The layout's version, or "0.1.0" without a layout.
std::string running_version(const std::optional<InstallLayout>& layout);

/// "previous.txt" when it names a version whose program file exists.
std::optional<std::string> previous_version_available(const InstallLayout& layout, FileOps& ops = posix_file_ops());

/// The text of "current.txt" as written; "0.0.0" when it does not exist; "current.txt is
/// damaged" when it is no version text; `Io` when it cannot be read or is not UTF-8.
Result<std::string> read_current_version(const std::filesystem::path& root, FileOps& ops = posix_file_ops());

/// Writes a version file through its ".tmp" sibling (flushed), a rename and a flush of the folder.
Status write_version_file(const std::filesystem::path& path, std::string_view text, FileOps& ops = posix_file_ops());

/// Makes `version` current and the old current version (when there was one) the previous one.
Status switch_current_version(const std::filesystem::path& root, std::string_view version,
                              FileOps& ops = posix_file_ops());

/// What a roll-back wrote: the version now current, and the failure of its second write
/// ("previous.txt") when that one failed after "current.txt" had changed.
struct RollBack {
    std::string version;
    std::optional<CoreError> late_failure;
};

/// Makes the previous version current and the current one previous.
Result<RollBack> roll_back(const std::filesystem::path& root, FileOps& ops = posix_file_ops());

/// Deletes every version folder but the current one, the previous one and `running` (the
/// version this process runs, which may be neither after a roll-back).
Status prune_versions(const std::filesystem::path& root, std::optional<std::string_view> running,
                      FileOps& ops = posix_file_ops());

/// An exclusive `flock` on "install.lock" in the install folder, held while an update is
/// installed, rolled back or a tracker list is written; released when it goes away.
class InstallLock {
public:
    /// The lock when no other holder has it (never waits); none when it is held; `Io` when the
    /// lock file cannot be made.
    static Result<std::optional<InstallLock>> try_take(const std::filesystem::path& root);
    InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// The refusal when another holder has the install lock.
inline constexpr RejectedText kInstallBusy = "an update is being installed";

}  // namespace orva::core
