// Deleting what the installer put in place: folders in retried attempts, the per-user data with
// its secrets overwritten first, and finding a copy of the program that still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <sys/types.h>

#include "base/errors.hpp"
#include "base/file_ops.hpp"

namespace orva::installer {

/// Waits between two attempts (the real one sleeps; tests count).
using RetryWait = std::function<void(std::chrono::milliseconds)>;

inline constexpr int kRemovalAttempts = 20;
inline constexpr std::chrono::milliseconds kRemovalPause{250};

/// Deletes the folder with everything in it (links removed, never followed) in up to 20
/// attempts, waiting 250 ms after each failed one but the last. Success when it is gone (a
/// folder that does not exist counts as deleted); else the last attempt's failure.
core::Status remove_dir_all_retry(const std::filesystem::path& folder, core::FileOps& ops, const RetryWait& wait);

/// Deletes the per-user data folder: every file that may hold a secret (the remembered phone,
/// the saved copy, their half-written siblings, the eggs in "crumbs") is first overwritten with
/// zeros and flushed, as the browser does when it forgets them; then the folder goes with
/// `remove_dir_all_retry`. The failure when something is left.
core::Status delete_user_data(const std::filesystem::path& data_folder, core::FileOps& ops, const RetryWait& wait);

/// A process other than `self` whose program lies inside one of the install folder's version
/// folders ("versions" or "versions.removing"), found through /proc/<pid>/exe; none when there
/// is no such process (processes of other users that cannot be read are passed over).
std::optional<pid_t> find_running_program(const std::filesystem::path& install_folder, pid_t self,
                                          const std::filesystem::path& proc = "/proc");

/// Waits for the process to end, at most `limit`; false when it could not be watched (it does
/// not exist, or the system refuses) or the limit passed first.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit);

}  // namespace orva::installer
