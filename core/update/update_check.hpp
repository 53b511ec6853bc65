// One update check (tracker list first, then the program), the hand-over to another installed
// version, and going back to the previous version.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/feed.hpp"
#include "update/install_folder.hpp"
#include "update/release.hpp"

namespace orva::core {

/// The result of one check, as the shell shows it.
struct UpdateOutcome {
    enum class Kind : std::uint8_t { UpToDate, Installed, Failed, Off };
    Kind kind = Kind::Off;
    /// UpToDate: the tracker-list status; Installed: the version; Failed: the error text.
    std::string text;
    /// Installed: why the older version folders could not be pruned, when that failed.
    std::optional<std::string> note;
    friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

/// The status text of a tracker-list update's result.
std::string tracker_list_status(const UpdateResult<std::optional<std::string>>& result);

/// What follows the program check: its result and the text of "skip.txt" decide between an
/// outcome (failed, or up to date with the tracker-list status) and going on to install (none).
std::optional<UpdateOutcome> decide_after_check(const UpdateResult<std::optional<AppUpdate>>& check,
                                                std::string_view skip, const std::string& tracker_status);

/// The outcome of the install that followed the check.
UpdateOutcome outcome_of_install(const UpdateResult<std::optional<InstalledRelease>>& installed,
                                 const std::string& tracker_status);

/// How a check reaches the feed and tells the time (tests put their CA and clock here).
struct CheckSettings {
    FetchSettings fetch = default_fetch_settings();
    std::function<std::int64_t()> now_seconds = system_unix_seconds;
};

/// The whole check on the update thread.
UpdateOutcome run_update_check(const InstallLayout& layout, const std::optional<std::filesystem::path>& filters,
                               const CheckSettings& settings = {});

/// The version to hand over to at start: "current.txt" when it names another version than the
/// running one (in the AppImage layout only a greater one); none when handed over already.
std::optional<std::string> hand_over_target(const std::optional<InstallLayout>& layout, bool handed_over,
                                            FileOps& ops = posix_file_ops());

/// Starts `versions/<version>/orva` with no arguments and `ORVA_HANDED_OVER=1` added to this
/// process's environment, without waiting for it; true when it started.
bool hand_over_to_version(const std::filesystem::path& root, std::string_view version);

/// At start: hands over to the version "current.txt" names when that is due; true when another
/// process was started (this one must end).
bool hand_over_at_start(const std::optional<InstallLayout>& layout);

/// What "update-back" wrote: the version now current, and a note when a write after the switch
/// of "current.txt" failed (the roll-back itself is done then).
struct RolledBack {
    std::string version;
    std::optional<std::string> note;
};

/// Makes the previous version current and skips the one left, under the install lock taken
/// without waiting; while an update is installed it changes nothing.
UpdateResult<RolledBack> roll_back_update(const InstallLayout& layout);

}  // namespace orva::core
