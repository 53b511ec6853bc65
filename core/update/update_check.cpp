/*
 * Runs an update check, and at start or on request moves between installed versions. A check
 * updates the tracker list first, then asks for a newer program; small decision functions turn
 * each result into an outcome. The files "current.txt" and "skip.txt" under the install root link
 * the parts: a roll-back changes the first and records the version it left in the second, which
 * the next check reads and the next start follows.
 */
#include "update/update_check.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "update/program_start.hpp"
#include "update/tracker_update.hpp"

namespace orva::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHandedOver = "ORVA_HANDED_OVER";

UpdateOutcome up_to_date(const std::string& status) { return {UpdateOutcome::Kind::UpToDate, status, std::nullopt}; }
UpdateOutcome failed(std::string text) { return {UpdateOutcome::Kind::Failed, std::move(text), std::nullopt}; }

// Gives empty text when the file is absent or unreadable, so no version is skipped then. Trimming
// lets a trailing newline still match the version.
std::string read_skip(const fs::path& root) {
    auto bytes = read_file_limited(posix_file_ops(), root / "skip.txt", 4096);
    if (!bytes || !*bytes) return {};
    return std::string(trim_white_space(as_text(**bytes)));
}

}  // namespace

std::string tracker_list_status(const UpdateResult<std::optional<std::string>>& result) {
    if (!result) {
        // UpdateFailure carries only text, so the HTTP status has to be found in the words.
        if (result.error().text.find("404") != std::string::npos) return "this feed has no tracker list";
        return "tracker list not updated: " + result.error().text;
    }
    if (*result) return "tracker list " + **result + " installed (used from the next start)";
    return "tracker list up to date";
}

std::optional<UpdateOutcome> decide_after_check(const UpdateResult<std::optional<AppUpdate>>& check,
                                                std::string_view skip, const std::string& tracker_status) {
    if (!check) return failed(check.error().text);
    // The skip is an exact text match: with "1.5.0" skipped, an offered 1.5.0 counts as up to
    // date, while 1.5.1 goes on to install.
    if (!*check || (*check)->manifest.version == skip) return up_to_date(tracker_status);
    return std::nullopt;
}

UpdateOutcome outcome_of_install(const UpdateResult<std::optional<InstalledRelease>>& installed,
                                 const std::string& tracker_status) {
    if (!installed) return failed(installed.error().text);
    if (!*installed) return up_to_date(tracker_status);
    return {UpdateOutcome::Kind::Installed, (*installed)->version, (*installed)->prune_failure};
}

UpdateOutcome run_update_check(const InstallLayout& layout, const std::optional<fs::path>& filters,
                               const CheckSettings& settings) {
    auto feed = read_feed_settings(layout.program_folder);
    // A default outcome has the kind Off, which keeps a program without feed settings apart from a
    // failed check.
    if (!feed) return {};
    auto keys = read_release_keys(layout.program_folder / "orva-release.pub");
    if (!keys) return failed("no trusted release key beside Orva");
    std::string status = "tracker list up to date";
    if (filters) {
        // A failed list update becomes status text only and does not stop the program check; the
        // text is shown when the outcome is UpToDate.
        status = tracker_list_status(update_tracker_list(feed->feed, *keys, *filters, layout.root, settings.fetch,
                                                         settings.now_seconds()));
    }
    UpdateRequest request{feed->feed,     feed->channel,          *keys,
                          layout.root,    std::string(kPlatform), layout.version,
                          settings.fetch, settings.now_seconds};
    if (auto decided = decide_after_check(check_app_update(request), read_skip(layout.root), status)) return *decided;
    auto outcome = outcome_of_install(install_app_update(request), status);
    // The skip has served its purpose once another version is installed. The result is ignored
    // because the install is already done.
    if (outcome.kind == UpdateOutcome::Kind::Installed) (void)posix_file_ops().remove_file(layout.root / "skip.txt");
    return outcome;
}

std::optional<std::string> hand_over_target(const std::optional<InstallLayout>& layout, bool handed_over,
                                            FileOps& ops) {
    // The started process inherits the marker and stops here, so two versions cannot keep starting
    // each other.
    if (!layout || handed_over) return std::nullopt;
    auto current = read_current_version(layout->root, ops);
    if (!current || *current == layout->version || *current == "0.0.0") return std::nullopt;
    // An AppImage may be newer than the installed versions: running 1.6.0 with 1.5.0 current
    // stays, while running 1.4.0 hands over. Other layouts also follow an older version, as a
    // roll-back needs.
    if (layout->kind == LayoutKind::AppImage) {
        auto installed = parse_version(*current), running = parse_version(layout->version);
        if (!installed || !running || *installed <= *running) return std::nullopt;
    }
    return *current;
}

bool hand_over_to_version(const fs::path& root, std::string_view version) {
    // The text becomes a folder name below, so it must parse as a version first.
    if (!parse_version(version)) return false;
    fs::path program = root / "versions" / std::string(version) / std::string(kProgramFile);
    auto kind = posix_file_ops().kind(program);
    if (!kind || *kind != FileKind::File) return false;

    const std::string handed_over = std::string(kHandedOver) + "=1";
    return start_program(program, {.extra_environment = std::span(&handed_over, 1)}).has_value();
}

bool hand_over_at_start(const std::optional<InstallLayout>& layout) {
    // Only the variable's presence counts, not its value.
    auto target = hand_over_target(layout, std::getenv(std::string(kHandedOver).c_str()) != nullptr);
    return target && hand_over_to_version(layout->root, *target);
}

UpdateResult<RolledBack> roll_back_update(const InstallLayout& layout) {
    auto lock = ORVA_TRY(as_update(InstallLock::try_take(layout.root)));
    if (!lock) return update_fail(std::string(kInstallBusy.view()));
    // Must be read before roll_back switches the current version, or the wrong one would be
    // skipped.
    auto left = ORVA_TRY(as_update(read_current_version(layout.root)));
    auto done = ORVA_TRY(as_update(roll_back(layout.root)));
    RolledBack rolled{done.version, std::nullopt};
    if (done.late_failure) rolled.note = write_update_error(*done.late_failure);
    // The switch is already done, so a failure here becomes a note; an earlier note is kept.
    if (auto skipped = write_version_file(layout.root / "skip.txt", left); !skipped && !rolled.note)
        rolled.note = write_update_error(skipped.error());
    return rolled;
}

}  // namespace orva::core
