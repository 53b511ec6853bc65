/*
 * Maps the owner's answer to a session outcome and counts denials until they start a lockout.
 * note_answer feeds the count; lockout_left both reports a lockout and ends it. Callers pass in
 * `now`, which must not run backwards, since pruning expects the oldest denial in front.
 */
#include "phone/lockout.hpp"

namespace orva::core {

ApprovalAnswer approval_answer_from_byte(std::uint8_t byte) {
    return byte <= 3 ? static_cast<ApprovalAnswer>(byte) : ApprovalAnswer::Deny;
}

SessionOutcome outcome_for_answer(ApprovalAnswer answer) {
    switch (answer) {
        case ApprovalAnswer::Once: return SessionOutcome::Once;
        case ApprovalAnswer::Trust: return SessionOutcome::Trusted;
        case ApprovalAnswer::Guest: return SessionOutcome::Guest;
        case ApprovalAnswer::Deny: break;
    }
    return SessionOutcome::Denied;
}

bool LockoutGuard::is_locked_out(Instant now) { return lockout_left(now).has_value(); }

std::optional<LockoutGuard::Duration> LockoutGuard::lockout_left(Instant now) {
    if (!refuse_until_) return std::nullopt;
    if (*refuse_until_ > now) return *refuse_until_ - now;
    refuse_until_.reset();
    // Without this, denials still inside the window could start a new lockout at the next one.
    denials_.clear();
    return std::nullopt;
}

void LockoutGuard::prune_attempts(Instant now) {
    while (!denials_.empty() && now - denials_.front() >= rules_.window) denials_.pop_front();
}

void LockoutGuard::note_failed_attempt(Instant now) {
    prune_attempts(now);
    denials_.push_back(now);
    if (denials_.size() >= rules_.threshold) refuse_until_ = now + rules_.lockout;
}

void LockoutGuard::note_answer(ApprovalAnswer answer, bool trusted, Instant now) {
    // A denial of a trusted computer neither counts nor clears.
    if (answer != ApprovalAnswer::Deny) {
        clear_attempts();
    } else if (!trusted) {
        note_failed_attempt(now);
    }
}

std::uint64_t lockout_minutes_left(LockoutGuard::Duration left) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    if (seconds <= 0) return 0;
    // Rounds up: 60 seconds give 119 / 60 = 1, 61 give 120 / 60 = 2.
    return (static_cast<std::uint64_t>(seconds) + 59) / 60;
}

}  // namespace orva::core
