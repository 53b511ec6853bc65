// The owner's answer to a computer that asks to come in, and the lockout that refuses new
// computers for a while after repeated denials. The guard takes the time from its caller, so it
// runs on any clock, and holds no lock of its own: its owner guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "phone/host_state.hpp"

namespace orva::core {

/// The owner's answer, one byte on the approval channel; a missing answer counts as `Deny`.
enum class ApprovalAnswer : std::uint8_t { Deny = 0, Once = 1, Trust = 2, Guest = 3 };

/// The owner's answer to one numbered approval request. An answer whose number is not the
/// request's (a late answer to an earlier prompt) must be dropped, never applied to the next one.
struct ApprovalReply {
    std::uint32_t id = 0;
    ApprovalAnswer answer = ApprovalAnswer::Deny;
};

/// The answer's byte, or `Deny` for a byte that is not an answer.
ApprovalAnswer approval_answer_from_byte(std::uint8_t byte);

/// The outcome a session keeps for the owner's answer.
SessionOutcome outcome_for_answer(ApprovalAnswer answer);

/// How long the owner has to answer before the computer counts as denied.
inline constexpr std::chrono::seconds kApprovalWait{120};
/// How long a guest session lasts after the owner's answer.
inline constexpr std::chrono::seconds kGuestSessionLength{1800};

struct LockoutRules {
    std::chrono::steady_clock::duration window = std::chrono::seconds(600);   // denials counted within it
    std::size_t threshold = 3;                                                // denials that lock out
    std::chrono::steady_clock::duration lockout = std::chrono::seconds(600);  // how long new computers are refused
};

/// Recent denials of unknown computers and the instant until which new computers are refused.
class LockoutGuard {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    explicit LockoutGuard(LockoutRules rules = {}) : rules_(rules) {}

    /// True while new computers are refused. A lockout that has run out is cleared here together
    /// with every recorded denial.
    bool is_locked_out(Instant now);

    /// The time left of a lockout in force, or none (clearing one that has run out, as above).
    std::optional<Duration> lockout_left(Instant now);

    /// One denial: denials older than the window are forgotten, this one is recorded, and the
    /// threshold reached starts a lockout from `now`.
    void note_failed_attempt(Instant now);

    /// Forgets every recorded denial (an admission does this).
    void clear_attempts() { denials_.clear(); }

    /// What the owner's answer changes: a denial of a computer that is not trusted is recorded,
    /// an admission clears the denials, and a denial of a trusted computer changes nothing.
    void note_answer(ApprovalAnswer answer, bool trusted, Instant now);

    std::size_t recorded_denials() const { return denials_.size(); }

private:
    void prune_attempts(Instant now);

    LockoutRules rules_;
    std::deque<Instant> denials_;
    std::optional<Instant> refuse_until_;
};

/// Whole minutes of a lockout left, rounded up from the whole seconds left.
std::uint64_t lockout_minutes_left(LockoutGuard::Duration left);

}  // namespace orva::core
