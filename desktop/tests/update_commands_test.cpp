#include "commands/update_commands.hpp"

#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"

namespace orva::desktop::test {
namespace {

using Kind = core::UpdateOutcome::Kind;

class UpdateCommands : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        message("ready");
        new_ui_scripts();
    }
    std::string note() const { return state->update_note ? state->update_note->english() : "none"; }
    void arrive(core::UpdateOutcome outcome) {
        event::UpdateResult e{std::move(outcome)};
        on_update_result(*state, e);
    }
    std::vector<std::string> toasts() {
        std::vector<std::string> shown;
        for (const auto& script : new_ui_scripts())
            if (auto english = toast_english(script)) shown.push_back(*english);
        return shown;
    }
};

TEST_F(UpdateCommands, OutcomeNotes) {
    struct Case {
        core::UpdateOutcome outcome;
        std::string note;
    };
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
    EXPECT_EQ(state->update_ready, "2.1.0");
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Orva 2.1.0 is ready. It opens next time you start Orva, or now "
                                                  "with Restart."}));
    arrive({Kind::Installed, "2.2.0", {}});
    EXPECT_EQ(note(), "Version 2.2.0 is installed and opens on the next start (checked just now).");
}

TEST_F(UpdateCommands, ADeveloperBuildNeverChecks) {
    message("update-check");
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
    EXPECT_FALSE(state->update_check_started);
    EXPECT_TRUE(posted().empty());
    message("update-back");  // no layout: nothing happens
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
}

TEST_F(UpdateCommands, TheTickChecksAgainOnlyAfterTwelveHours) {
    state->update_note = ShownText(UiText::update_checking);
    state->update_check_started = now - std::chrono::seconds(43'199);
    tick_update_check(*state);
    EXPECT_EQ(note(), "Checking for updates\u2026");
    now += std::chrono::seconds(1);
    tick_update_check(*state);  // starts a check: in a developer build that says updates are off
    EXPECT_EQ(note(), "Updates are off: this copy is not installed (a developer build).");
}

TEST_F(UpdateCommands, RestartOnlyWithAReadyVersion) {
    message("update-restart");
    EXPECT_FALSE(state->restart_version);
    EXPECT_FALSE(control.exit);
    state->update_ready = "2.1.0";
    message("update-restart");
    EXPECT_TRUE(control.exit);  // no session: it quits at once
}

}  // namespace
}  // namespace orva::desktop::test
