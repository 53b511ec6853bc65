/*
 * These tests call the shell's tick, window-event and layout functions directly and check what
 * they leave behind in the shell's state, the loop control and the scripts sent to the UI. Time is
 * the fixture's `now`, moved by hand, so a wait of 35 seconds costs nothing and limits can be
 * checked to the millisecond. One test goes through `ShellLoop` instead, where posts wake a
 * foreign loop that then calls back for each pass. The letterbox cases are plain arithmetic and
 * need no shell.
 */
#include "app/loop.hpp"
#include "link/journal.hpp"

#include <algorithm>

#include "support/toasts.hpp"
#include "visit/session_events.hpp"

#include "support/shell_fixture.hpp"

namespace orva::desktop::test {
namespace {

class Loop : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
    }
};

TEST_F(Loop, WakesEveryFourSecondsWhenNothingIsPending) {
    on_tick(*state, control);
    EXPECT_FALSE(control.exit);
    EXPECT_EQ(control.wait_until, now + std::chrono::seconds(4));
}

TEST_F(Loop, WakesEveryFortyMillisecondsWhileACloseIsPending) {
    // A set `close_started_at` is what makes a close count as pending; the tick then picks the
    // short interval.
    state->visit.close_started_at = now;
    on_tick(*state, control);
    EXPECT_EQ(control.wait_until, now + std::chrono::milliseconds(40));
}

TEST_F(Loop, IntervalsCanBeChosenByTheCaller) {
    // The pair holds the interval for a pending close first and the idle one second. No close is
    // pending here, so 50 ms is expected, not 5.
    state->wake = {std::chrono::milliseconds(5), std::chrono::milliseconds(50)};
    on_tick(*state, control);
    EXPECT_EQ(control.wait_until, now + std::chrono::milliseconds(50));
}

TEST_F(Loop, AnUnconfirmedCloseIsWipedOnlyAfterMoreThanThirtyFiveSeconds) {
    state->visit.close_started_at = now;
    state->visit.link_state = LinkState::Live;
    auto generation = state->phone.link_generation;
    // The limit is strict: at exactly 35 s the close still waits, and at 35.001 s it is wiped.
    now += std::chrono::seconds(35);
    on_tick(*state, control);
    EXPECT_TRUE(state->visit.close_started_at);
    now += std::chrono::milliseconds(1);
    on_tick(*state, control);
    EXPECT_FALSE(state->visit.close_started_at);
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    EXPECT_EQ(state->phone.link_generation, generation + 1);
    EXPECT_EQ(state->errors.lines().back(), "the phone did not confirm the close in time; wiped anyway");
    // The wipe comes before the next wake is chosen, so the same tick already goes back to the
    // idle four seconds.
    EXPECT_EQ(control.wait_until, now + std::chrono::seconds(4));
}

TEST_F(Loop, QuitsOnceTheVisitIsOverWhenTheOwnerChoseToLeave) {
    // The wish to leave does not quit by itself: the first tick still sees a pending close and
    // stays, and the second, with the close cleared, exits.
    state->exit_after_close = true;
    state->visit.close_started_at = now;
    on_tick(*state, control);
    EXPECT_FALSE(control.exit);
    state->visit.close_started_at.reset();
    on_tick(*state, control);
    EXPECT_TRUE(control.exit);
    EXPECT_EQ(control.exit_code, 0);
    EXPECT_FALSE(state->views.page_view);
}

TEST_F(Loop, ClosingTheWindowQuitsAtOnceWithoutAVisit) {
    on_window_event(*state, WindowEvent::CloseRequested, control);
    EXPECT_TRUE(control.exit);
}

TEST_F(Loop, ClosingTheWindowDuringALiveVisitOpensThePocket) {
    state->visit.link_state = LinkState::Live;
    // Called only to take out the scripts sent during start-up, so that the count of two below
    // covers just what the close request caused.
    new_ui_scripts();
    on_window_event(*state, WindowEvent::CloseRequested, control);
    EXPECT_FALSE(control.exit);
    EXPECT_TRUE(state->exit_after_close);
    auto scripts = new_ui_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], "orva.open(\"pocket\")");
}

TEST_F(Loop, ClosingTheWindowWithALostLinkAndAChangePendingOpensThePocket) {
    state->visit.link_state = LinkState::Lost;
    {
        // The journal is touched under the outbox's mutex. The inner block releases it before the
        // window event is handled, so the handler can take it.
        std::lock_guard lock(state->visit.outbox->mutex);
        ASSERT_TRUE(core::journal_append(state->visit.outbox->journal, false, 4, 1, "wallet/bookmarks", core::Bytes{1})
                        .has_value());
    }
    on_window_event(*state, WindowEvent::CloseRequested, control);
    EXPECT_FALSE(control.exit);
    EXPECT_TRUE(state->exit_after_close);
}

TEST_F(Loop, ClosingTheWindowWithALostLinkAndNothingPendingQuits) {
    // With the journal left empty, a lost link has nothing to bring to the phone, so the window
    // closes as it does without a visit.
    state->visit.link_state = LinkState::Lost;
    on_window_event(*state, WindowEvent::CloseRequested, control);
    EXPECT_TRUE(control.exit);
}

TEST_F(Loop, TheShellOnTheEnginesLoopHandlesPostsAndEndsWithItsExitCode) {
    int wakes = 0;
    {
        ShellLoop loop(queue, *state);
        loop.attached([&] { ++wakes; });
        EXPECT_TRUE(queue->post(event::PageTitle{"first"}));
        // The post itself runs the wake callback, but handles nothing: the title changes only once
        // `posted()` is called.
        EXPECT_EQ(wakes, 1);
        loop.posted();
        EXPECT_EQ(state->visit.title, "first");
        // The tick ends the pass and says when to come again by the shell's own clock.
        auto next = loop.after_pass();
        EXPECT_FALSE(next.exit);
        EXPECT_EQ(next.wait, std::chrono::seconds(4));
        now += std::chrono::seconds(1);
        // The wait is a length of time counted from each pass's own `now`, so one second later it
        // is again four seconds, not three.
        EXPECT_EQ(loop.after_pass().wait, std::chrono::seconds(4));

        // Closing the window quits: what is still posted is left, and the queue takes no more.
        queue->post(event::PageTitle{"never handled"});
        EXPECT_EQ(wakes, 2);
        loop.window_event(WindowEvent::CloseRequested);
        loop.posted();
        EXPECT_EQ(state->visit.title, "first");
        next = loop.after_pass();
        EXPECT_TRUE(next.exit);
        EXPECT_EQ(next.exit_code, 0);
        EXPECT_FALSE(queue->post(event::PageTitle{"after the end"}));
    }
    // Gone, the shell's loop takes the wake back: a post no longer reaches the engine's loop.
    auto fresh = std::make_shared<EventQueue>();
    {
        // This loop lives only long enough to attach its callback; its end must both close the
        // queue and drop the callback.
        ShellLoop loop(fresh, *state);
        loop.attached([&] { ++wakes; });
    }
    EXPECT_FALSE(fresh->post(event::PageTitle{"late"}));
    EXPECT_EQ(wakes, 2);
}

// Events the loop takes in together in one tick still show how long each class took to arrive:
// the figures come from the session's own arrival times, not from when the loop ran.
TEST_F(Loop, ClassArrivalsAreMeasuredFromTheApprovalsArrival) {
    // Any starting point will do, since each event carries its own arrival time. The differences
    // come out as exactly 250 and 1534 ms without sleeping.
    auto approval = std::chrono::steady_clock::now();
    on_session_event(*state, core::session_event::Connected{{}, 0, false, approval});
    on_session_event(*state, core::session_event::ClassDone{0, approval + std::chrono::milliseconds(250)});
    on_session_event(*state, core::session_event::ClassDone{255, approval + std::chrono::milliseconds(1534)});
    EXPECT_EQ(state->visit.class_arrivals,
              (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0, 250}, {255, 1534}}));
    EXPECT_TRUE(state->visit.wallet_ready);
    std::vector<std::string> toasts;
    for (const auto& s : new_ui_scripts())
        if (auto toast = toast_english(s)) toasts.push_back(*toast);
    ASSERT_FALSE(toasts.empty());
    // The toast gives the sign-ins' class, the first to arrive.
    EXPECT_NE(toasts.back().find("in 0.2 s"), std::string::npos) << toasts.back();
}

TEST(Letterbox, StepsOfTwoHundredByOneHundred) {
    // 1190 holds five steps of 200, and the 190 left over is split into 95 on each side. Below the
    // bar 744 remain, cut to 700; the rest stays at the bottom, as the page is centred only
    // across.
    EXPECT_EQ(letterbox_rect(1190, 800, 1, 56, 1), (PhysicalRect{95, 56, 1000, 700}));
    // A width below one step is kept whole instead of being rounded down to nothing; the next case
    // does the same for a height of 64.
    EXPECT_EQ(letterbox_rect(199, 800, 1, 56, 1), (PhysicalRect{0, 56, 199, 700}));
    EXPECT_EQ(letterbox_rect(1240, 120, 1, 56, 1), (PhysicalRect{20, 56, 1200, 64}));
    EXPECT_EQ(letterbox_rect(1240, 40, 1, 56, 1), (PhysicalRect{20, 56, 1200, 0}));
    // At scale 2 the steps are 400 by 200 physical pixels and the bar 112.
    EXPECT_EQ(letterbox_rect(2480, 1640, 2, 56, 2), (PhysicalRect{40, 112, 2400, 1400}));
    // The page's own scale wins over the window's when it is above 0.
    EXPECT_EQ(letterbox_rect(2480, 1640, 0, 56, 2), (PhysicalRect{40, 112, 2400, 1400}));
    // The two scales work apart: the page's 1.5 makes steps of 300 by 150, so 1240 becomes 1200
    // and 764 becomes 750, while the bar follows the window's scale of 1 and stays 56.
    EXPECT_EQ(letterbox_rect(1240, 820, 1.5, 56, 1), (PhysicalRect{20, 56, 1200, 750}));
}

TEST_F(Loop, LayoutFollowsTheWindowTheTextSizeAndTheOverlay) {
    state->views.overlay = false;
    engine.size = {1190, 800};
    layout_views(*state);
    EXPECT_EQ(engine.page->bounds, (ViewRect{95, 56, 1000, 700}));
    EXPECT_EQ(engine.ui->bounds, (ViewRect{0, 0, 1190, 56}));
    // A text size of 125 makes the bar 56 * 1.25 = 70 high, and the page below has to move down
    // with it.
    state->visit.display_settings = DisplaySettings{125, 0};
    EXPECT_EQ(bar_height(*state), 70);
    state->privacy.letterbox_on = false;
    layout_views(*state);
    EXPECT_EQ(engine.page->bounds, (ViewRect{0, 70, 1190, 730}));
    engine.size = {800, 40};
    layout_views(*state);
    EXPECT_EQ(engine.page->bounds, (ViewRect{0, 70, 800, 0}));  // never a negative height
    engine.size = {2480, 1640};
    // The engine's size is in physical pixels, but the view bounds are logical: 2480 by 1640 at
    // scale 2 is laid out as 1240 by 820, with the bar at 56 again.
    engine.scale = 2;
    state->visit.display_settings.reset();
    state->privacy.letterbox_on = true;
    layout_views(*state);
    EXPECT_EQ(window_inner_size(*state), (std::pair<double, double>{1240, 820}));
    EXPECT_EQ(engine.page->bounds, (ViewRect{20, 56, 1200, 700}));
}

}  // namespace
}  // namespace orva::desktop::test
