/*
 * Drives the shell's update commands three ways: by messages as the page sends them, by outcomes
 * handed straight to the result handler, and by ticks of a clock the test moves. Results are read
 * from the shell's state, from the scripts sent to the page and from the version files on disk.
 * The first fixture has no install layout and so behaves as a developer build. The second builds
 * on it with a folder holding two versions, whose programs are small scripts. Reading the page's
 * scripts uses them up, so the order of those reads matters within a test.
 */
#include "commands/update_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state_push.hpp"
#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"

namespace orva::desktop::test {
namespace {

using Kind = core::UpdateOutcome::Kind;

// Without an install layout, "update-check" and "update-back" stop early here; tests that need
// them to work use InstalledCopy.
class UpdateCommands : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        message("ready");
        // Throws away the scripts of the start, so that a later look returns only what the test
        // itself caused.
        new_ui_scripts();
    }
    // The word "none" stands for a missing note, so a comparison fails with a readable text
    // instead of reading an empty optional.
    std::string note() const { return state->update_note ? state->update_note->english() : "none"; }
    // Calls the handler directly, without a check or a download. It runs before this returns, so
    // the note can be read on the next line.
    void arrive(core::UpdateOutcome outcome) {
        event::UpdateResult e{std::move(outcome)};
        on_update_result(*state, e);
    }
    // Other scripts are skipped but used up too: a call to new_ui_scripts after this one no longer
    // sees them.
    std::vector<std::string> toasts() {
        std::vector<std::string> shown;
        for (const auto& script : new_ui_scripts())
            if (auto english = toast_english(script)) shown.push_back(*english);
        return shown;
    }
};

// All outcomes go through the same shell one after the other, so each note must replace the one
// before it.
TEST_F(UpdateCommands, OutcomeNotes) {
    struct Case {
        core::UpdateOutcome outcome;
        std::string note;
    };
    // The second field depends on the kind: a remark or reason for the first two, the version for
    // Installed. The third holds what went wrong while removing older versions.
    std::vector<Case> cases{
        {{Kind::UpToDate, "this feed has no tracker list", {}},
         "Up to date (checked just now); this feed has no tracker list."},
        {{Kind::Failed, "size mismatch", {}},
         "The update was refused or failed, and nothing was changed (checked just now): size mismatch."},
        {{Kind::Off, "", {}}, "Updates are off."},
        // Pruning failed after the switch: still installed, with the reason beside it.
        {{Kind::Installed, "2.1.0", "file error: Permission denied"},
         "Version 2.1.0 is installed and opens on the next start (checked just now); older versions could not be "
         "removed: file error: Permission denied."},
    };
    for (const auto& c : cases) {
        arrive(c.outcome);
        EXPECT_EQ(note(), c.note);
    }
    // Set by the last row. The toasts are read once for all four outcomes, so the single entry
    // also proves that the first three show none.
    EXPECT_EQ(state->update_ready, "2.1.0");
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Orva 2.1.0 is ready. It opens next time you start Orva, or now "
                                                  "with Restart."}));
    // With no removal error the note ends after the time of the check. The newer version also
    // replaces the 2.1.0 note.
    arrive({Kind::Installed, "2.2.0", {}});
    EXPECT_EQ(note(), "Version 2.2.0 is installed and opens on the next start (checked just now).");
}

TEST_F(UpdateCommands, ADeveloperBuildNeverChecks) {
    message("update-check");
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
    // No start time and nothing posted: the command is refused before any work begins, not after a
    // failed try.
    EXPECT_FALSE(state->update_check_started);
    EXPECT_TRUE(posted().empty());
    message("update-back");  // no layout: nothing happens
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
}

TEST_F(UpdateCommands, TheTickChecksAgainOnlyAfterTwelveHours) {
    // A planted marker: a check that starts would overwrite this note, so finding it unchanged
    // shows that the tick did nothing.
    state->update_note = ShownText(UiText::update_checking);
    // Twelve hours are 43,200 seconds, so this is one second short. Adding 999 ms gives
    // 43,199.999, which still counts as 43,199; the last millisecond reaches the limit.
    state->update_check_started = now - std::chrono::seconds(43'199);
    tick_update_check(*state);
    EXPECT_EQ(note(), "Checking for updates\u2026");
    now += std::chrono::milliseconds(999);  // still 43,199 whole seconds
    tick_update_check(*state);
    EXPECT_EQ(note(), "Checking for updates\u2026");
    now += std::chrono::milliseconds(1);
    tick_update_check(*state);  // starts a check: in a developer build that says updates are off
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
}

TEST_F(UpdateCommands, RestartOnlyWithAReadyVersion) {
    message("update-restart");
    EXPECT_FALSE(state->restart_version);
    EXPECT_FALSE(control.exit);
    // Set by hand in place of an installed update; the same message that did nothing above now
    // quits the program.
    state->update_ready = "2.1.0";
    message("update-restart");
    EXPECT_TRUE(control.exit);  // no session: it quits at once
}

/// An installed copy: 1.2.0 runs from "versions/1.2.0" and 1.1.0 is the previous version. Each
/// version's program is a script that writes down how it was started.
class InstalledCopy : public UpdateCommands {
protected:
    // The base runs first, so the shell has started and the page is ready before the installed
    // layout is put in place.
    void SetUp() override {
        UpdateCommands::SetUp();
        install = root / "install";
        for (const char* version : {"1.1.0", "1.2.0"}) add_version(version);
        write(install / "current.txt", "1.2.0");
        // The line end is deliberate: a version file may have one, while current.txt above is
        // written without.
        write(install / "previous.txt", "1.1.0\n");
        layout = core::InstallLayout{install, "1.2.0", install / "versions" / "1.2.0", core::LayoutKind::Installer};
        // The shell asks for the layout through this function, so a test can swap it after the
        // start, as the developer build case does.
        state->install_layout = [this] { return std::optional<core::InstallLayout>(layout); };
    }
    void add_version(const std::string& version) {
        auto folder = install / "versions" / version;
        std::filesystem::create_directories(folder);
        // The script writes the handover variable and its argument count beside itself, as
        // "orva.started". A handover with the variable at 1 and no arguments leaves "1 0", without
        // a line end.
        write(folder / "orva", "#!/bin/sh\nprintf '%s %s' \"$ORVA_HANDED_OVER\" \"$#\" > \"$0.started\"\n");
        // A file made by a stream is not executable, and the restart could not run it without
        // this.
        std::filesystem::permissions(folder / "orva", std::filesystem::perms::owner_all);
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next step reads it.
    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
    // A missing file reads as empty text, which the wait for "orva.started" relies on.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Builds the state afresh on each call, so a changed version file shows without any message to
    // the shell.
    nlohmann::json update() const { return nlohmann::json::parse(ui_state_json(*state))["update"]; }

    std::filesystem::path install;
    core::InstallLayout layout;
};

TEST_F(InstalledCopy, ThePageSeesTheInstalledVersionAndTheOneToGoBackTo) {
    auto shown = update();
    EXPECT_EQ(shown["version"], "1.2.0");
    EXPECT_EQ(shown["installed"], true);
    EXPECT_EQ(shown["ready"], nullptr);
    EXPECT_EQ(shown["previous"], "1.1.0");
    EXPECT_EQ(shown["note"]["id"], "update.off");

    // Going back is offered only to a version whose program is there.
    struct Case {
        std::optional<std::string> previous_file;
        nlohmann::json previous;
    };
    const Case cases[] = {
        {std::nullopt, nullptr},
        {"1.3.0", nullptr},  // no such version folder
        {"1.1", nullptr},    // not a version text
        {" 1.1.0 \n", "1.1.0"},
    };
    for (const auto& c : cases) {
        // Clears the file from SetUp or the row before, so that the row without a text really runs
        // with no file.
        std::filesystem::remove(install / "previous.txt");
        if (c.previous_file) write(install / "previous.txt", *c.previous_file);
        EXPECT_EQ(update()["previous"], c.previous) << c.previous_file.value_or("no previous.txt");
    }

    // A developer build shows the version it is built as, and nothing to go back to.
    state->install_layout = [] { return std::optional<core::InstallLayout>(); };
    shown = update();
    EXPECT_EQ(shown["version"], "0.1.0");
    EXPECT_EQ(shown["installed"], false);
    EXPECT_EQ(shown["previous"], nullptr);
}

TEST_F(InstalledCopy, GoingBackMakesThePreviousVersionReadyAndSkipsTheOneLeft) {
    // Current and previous trade places: 1.2.0 and 1.1.0 become 1.1.0 and 1.2.0, and the version
    // left is also written to skip.txt.
    message("update-back");
    EXPECT_EQ(note(),
              "Version 1.1.0 opens on the next start; the version you left is skipped until a newer one comes.");
    EXPECT_EQ(state->update_ready, "1.1.0");
    EXPECT_EQ(read(install / "current.txt"), "1.1.0");
    EXPECT_EQ(read(install / "previous.txt"), "1.2.0");
    EXPECT_EQ(read(install / "skip.txt"), "1.2.0");
    // The page is told at once: 1.1.0 is ready, and 1.2.0 is now the one to go back to.
    auto scripts = new_ui_scripts();
    ASSERT_FALSE(scripts.empty());
    ASSERT_TRUE(scripts.back().starts_with("orva.set("));
    // Drops the 9 characters of "orva.set(" and the closing bracket, 10 in all, leaving the JSON
    // argument. The assertions above keep this from cutting an empty list or another script.
    auto pushed = nlohmann::json::parse(scripts.back().substr(9, scripts.back().size() - 10))["update"];
    EXPECT_EQ(pushed["ready"], "1.1.0");
    EXPECT_EQ(pushed["previous"], "1.2.0");
    EXPECT_EQ(pushed["note"]["id"], "update.back");
}

TEST_F(InstalledCopy, GoingBackWithNothingToGoBackToSaysSoAndChangesNothing) {
    std::filesystem::remove(install / "previous.txt");
    message("update-back");
    EXPECT_EQ(note(), "Could not go back: nothing to roll back to.");
    EXPECT_EQ(state->update_ready, std::nullopt);
    EXPECT_EQ(read(install / "current.txt"), "1.2.0");
    EXPECT_FALSE(std::filesystem::exists(install / "skip.txt"));
    // A refused command still ends with a push of the state, which is how the page learns the
    // reason.
    auto scripts = new_ui_scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().starts_with("orva.set("));
}

TEST_F(InstalledCopy, AGoingBackThatCannotBeDoneLeavesTheVersionFilesAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string note;
    };
    // Lives outside the cases so that the lock outlasts the function that takes it and is still
    // held when the message arrives.
    std::optional<core::InstallLock> held;
    const Case cases[] = {
        {"damaged previous.txt", [&] { write(install / "previous.txt", "1.1"); },
         "Could not go back: previous.txt is damaged."},
        {"damaged current.txt", [&] { write(install / "current.txt", "1.2.0-beta"); },
         "Could not go back: current.txt is damaged."},
        {"an update being installed",
         [&] {
             // Both the result and the value inside it are tested before the value is moved out.
             auto lock = core::InstallLock::try_take(install);
             ASSERT_TRUE(lock && *lock);
             held = std::move(*lock);
         },
         "Could not go back: an update is being installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are restored for each case, since the one before may have left a damaged
        // text.
        write(install / "current.txt", "1.2.0");
        write(install / "previous.txt", "1.1.0");
        c.arrange();
        // Read after the damage is done: the damaged text itself, such as "1.1", must survive the
        // refusal.
        auto current = read(install / "current.txt"), previous = read(install / "previous.txt");
        message("update-back");
        EXPECT_EQ(note(), c.note);
        EXPECT_EQ(state->update_ready, std::nullopt);
        EXPECT_EQ(read(install / "current.txt"), current);
        EXPECT_EQ(read(install / "previous.txt"), previous);
        EXPECT_FALSE(std::filesystem::exists(install / "skip.txt"));
        // Lets go of the lock, if one was taken, before the next turn.
        held.reset();
    }
}

TEST_F(InstalledCopy, AReleaseWithoutAFeedHasUpdatesOff) {
    message("update-check");
    EXPECT_EQ(note(), "Updates are off: this release names no update feed.");
    EXPECT_FALSE(state->update_check_started);
    EXPECT_TRUE(posted().empty());
}

TEST_F(InstalledCopy, RestartDuringALiveVisitAsksThroughThePocketFirst) {
    state->update_ready = "1.1.0";
    // Stands in for a real session; with a live link the restart must wait for the visit to close.
    state->visit.link_state = LinkState::Live;
    message("update-restart");
    // The version is remembered and the exit only planned: the pocket opens on the page while the
    // program keeps running.
    EXPECT_EQ(state->restart_version, "1.1.0");
    EXPECT_TRUE(state->exit_after_close);
    EXPECT_FALSE(control.exit);
    auto scripts = new_ui_scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "orva.open(\"pocket\")"), scripts.end());
    EXPECT_FALSE(std::filesystem::exists(install / "versions" / "1.1.0" / "orva.started"));
}

TEST_F(InstalledCopy, RestartAfterGoingBackStartsTheOlderVersionAsTheProgramQuits) {
    message("update-back");
    message("update-restart");
    EXPECT_TRUE(control.exit);
    // The started program is told it was handed over, and gets no arguments.
    auto started = install / "versions" / "1.1.0" / "orva.started";
    // The script runs as a process of its own, so its file may come late. The wait ends at 3
    // bytes, the length of "1 0", since the file can exist before it is filled, and gives up after
    // 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read(started).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(started), "1 0");
    EXPECT_FALSE(std::filesystem::exists(install / "versions" / "1.2.0" / "orva.started"));
    EXPECT_FALSE(state->restart_version);
}

}  // namespace
}  // namespace orva::desktop::test
