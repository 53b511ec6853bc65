// Throwaway web view profile folders, one per view and run, and the program's own folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace orva::desktop {

/// A profile folder of this run. It holds a lock on the folder for as long as it lives, so
/// that another running Orva treats the folder as in use and leaves it alone.
class ProfileFolder {
public:
    ProfileFolder() = default;
    ProfileFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    ProfileFolder(ProfileFolder&& other) noexcept;
    ProfileFolder& operator=(ProfileFolder&& other) noexcept;
    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;
    ~ProfileFolder();

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    /// Lets go of the lock (the folder stays).
    void release();

private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

/// Makes `folder` a private folder of Orva, mode 0700: made when missing (missing parents with the
/// usual mode), otherwise checked and its mode set to 0700. Refused, `Rejected` with "not a real
/// folder" (a link, a file), "the folder belongs to another user" or "others can write in the
/// folder" (group or anyone), when it cannot be Orva's alone; `Io` when it cannot be made or set.
core::Status make_private_folder(const std::filesystem::path& folder);

/// The user's private temporary folder: `$XDG_RUNTIME_DIR` when it is a folder of this user
/// that no one else may enter, else "orva-<uid>" under `$TMPDIR` or /tmp made private with
/// `make_private_folder`. When someone else took that predictable name first (another user's
/// folder, a link, a folder others can write in), "orva-runtime" in the user's cache folder
/// (`$XDG_CACHE_HOME`, else ~/.cache) made private instead. None when no such folder can be had.
std::optional<std::filesystem::path> private_temp_folder();

/// "orva-profiles" inside the private temporary folder, made private with `make_private_folder`.
std::optional<std::filesystem::path> profiles_folder();

/// "-<pid>-": a folder whose name holds it belongs to this run.
std::string run_marker();

/// A new folder "<view>-<pid>-<nanoseconds>-<counter>" inside `profiles`, locked for this run.
core::Result<ProfileFolder> create_profile_folder(const std::filesystem::path& profiles, std::string_view view);

/// Deletes every folder of `profiles` that neither belongs to this run nor is locked by another
/// running Orva; files and symlinks are left alone and nothing is followed. Returns how many
/// folders went.
std::size_t clean_stale_profiles(const std::filesystem::path& profiles);

/// Removes the folder and everything in it, never following a symlink, retrying every 150 ms
/// until `limit` has passed. True when the folder is gone (also when it never existed).
bool remove_dir_retry(const std::filesystem::path& folder, std::chrono::milliseconds limit);

/// Removes every folder of this run inside `profiles`, each retried up to `limit`.
void remove_profiles_folder(const std::filesystem::path& profiles, std::chrono::milliseconds limit);

/// The per-user data folder: "Orva" inside `$XDG_DATA_HOME`, else inside ~/.local/share; none
/// when neither is known. Not created here.
std::optional<std::filesystem::path> app_data_folder();

/// The XDG download folder, else the home folder; none when neither is known.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace orva::desktop
