/*
 * Drives LockoutGuard with made-up instants to check when repeated denials lock approval, for how
 * long, and what clears them. Answers enter through note_answer and other failures through
 * note_failed_attempt, and both feed the same count. A last test fixes how answer bytes and
 * session outcomes map to ApprovalAnswer.
 */
#include "phone/lockout.hpp"

#include <gtest/gtest.h>

using namespace orva::core;
using namespace std::chrono_literals;

namespace {
// Every instant is an offset from this one, so no test sleeps or depends on the real clock.
const LockoutGuard::Instant t0{};
}

TEST(Lockout, ThirdDenialWithinTenMinutesLocksForTenMinutes) {
    LockoutGuard guard;
    guard.note_answer(ApprovalAnswer::Deny, false, t0);
    guard.note_answer(ApprovalAnswer::Deny, false, t0 + 200s);
    EXPECT_FALSE(guard.is_locked_out(t0 + 300s));
    // The third denial at 599 s still has the first inside the window. The lock runs from this
    // denial, not from the first, so it ends at 599 + 600 = 1199 s.
    guard.note_answer(ApprovalAnswer::Deny, false, t0 + 599s);
    EXPECT_TRUE(guard.is_locked_out(t0 + 600s));
    // Minutes are rounded up: 600 s and 599 s both show 10, and 59 s shows 1, so a running lockout
    // does not show zero.
    EXPECT_EQ(lockout_minutes_left(*guard.lockout_left(t0 + 599s)), 10u);
    EXPECT_EQ(lockout_minutes_left(*guard.lockout_left(t0 + 599s + 1s)), 10u);   // 599 s left
    EXPECT_EQ(lockout_minutes_left(*guard.lockout_left(t0 + 599s + 541s)), 1u);  // 59 s left
    EXPECT_TRUE(guard.is_locked_out(t0 + 1198s));
    // Open again once the instant has passed, with the denials forgotten.
    EXPECT_FALSE(guard.is_locked_out(t0 + 1199s));
    EXPECT_EQ(guard.recorded_denials(), 0u);
    guard.note_failed_attempt(t0 + 1200s);
    EXPECT_FALSE(guard.is_locked_out(t0 + 1200s));
}

TEST(Lockout, AdmissionClearsTheDenials) {
    LockoutGuard guard;
    guard.note_answer(ApprovalAnswer::Deny, false, t0);
    guard.note_answer(ApprovalAnswer::Deny, false, t0 + 1s);
    // Without the reset here, four denials would fall within five seconds and the guard would
    // lock.
    guard.note_answer(ApprovalAnswer::Once, false, t0 + 2s);
    guard.note_answer(ApprovalAnswer::Deny, false, t0 + 3s);
    guard.note_answer(ApprovalAnswer::Deny, false, t0 + 4s);
    EXPECT_FALSE(guard.is_locked_out(t0 + 5s));
    for (auto answer : {ApprovalAnswer::Trust, ApprovalAnswer::Guest}) {
        guard.note_answer(answer, false, t0 + 6s);
        EXPECT_EQ(guard.recorded_denials(), 0u);
    }
}

TEST(Lockout, DenialsOfTrustedComputersAndOldDenialsDoNotCount) {
    LockoutGuard guard;
    // The second argument marks the computer as trusted; five quick denials then leave no record
    // at all.
    for (int i = 0; i < 5; ++i) guard.note_answer(ApprovalAnswer::Deny, true, t0 + std::chrono::seconds(i));
    EXPECT_EQ(guard.recorded_denials(), 0u);

    // 601 seconds apart: never more than one inside the window.
    for (int i = 0; i < 6; ++i) guard.note_failed_attempt(t0 + std::chrono::seconds(601 * i));
    EXPECT_FALSE(guard.is_locked_out(t0 + std::chrono::seconds(601 * 5)));
    // Denials that have left the window are dropped, not just ignored, so the list holds only the
    // latest.
    EXPECT_EQ(guard.recorded_denials(), 1u);

    // Exactly 600 seconds old is no longer inside the window.
    LockoutGuard edge;
    edge.note_failed_attempt(t0);
    edge.note_failed_attempt(t0 + 300s);
    edge.note_failed_attempt(t0 + 600s);
    // Only the failures at 300 s and 600 s count here, one short of the threshold of three.
    EXPECT_FALSE(edge.is_locked_out(t0 + 600s));
}

TEST(Lockout, RulesAreTheCallersToChoose) {
    LockoutGuard guard({.window = 10ms, .threshold = 2, .lockout = 50ms});
    guard.note_failed_attempt(t0);
    guard.note_failed_attempt(t0 + 5ms);
    // The second failure at 5 ms starts the 50 ms lockout, so 54 ms is still locked and 55 ms is
    // open.
    EXPECT_TRUE(guard.is_locked_out(t0 + 54ms));
    EXPECT_FALSE(guard.is_locked_out(t0 + 55ms));
}

TEST(Approval, AnswersAndOutcomes) {
    // The numbers are written out so that renumbering the answers makes this test fail.
    EXPECT_EQ(approval_answer_from_byte(2), ApprovalAnswer::Trust);
    EXPECT_EQ(approval_answer_from_byte(4), ApprovalAnswer::Deny);
    EXPECT_EQ(outcome_for_answer(ApprovalAnswer::Deny), SessionOutcome::Denied);
    EXPECT_EQ(outcome_for_answer(ApprovalAnswer::Once), SessionOutcome::Once);
    EXPECT_EQ(outcome_for_answer(ApprovalAnswer::Trust), SessionOutcome::Trusted);
    EXPECT_EQ(outcome_for_answer(ApprovalAnswer::Guest), SessionOutcome::Guest);
}
