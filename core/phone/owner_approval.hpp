// Asking the phone's owner whether a computer may come in. Each request is numbered and its
// "approve" event carries the number; only an answer that quotes it counts, so a late answer to
// an earlier prompt can never admit the next computer. One question is open at a time, and the
// wait ends early when the service stops.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "phone/lockout.hpp"
#include "phone/owner_questions.hpp"
#include "phone/phone_events.hpp"

namespace orva::core {

/// What the owner is shown about the computer that waits.
struct ApprovalQuestion {
    std::string_view code;  // the comparison code the computer shows
    bool trusted = false;
    std::string_view fingerprint;  // the computer's link fingerprint
    bool strict = false;
    bool scanned = false;
};

/// The service's side of the owner's approvals: the numbering of the requests and the receiving
/// end of the owner's answers, which one waiting session at a time holds.
class ApprovalDesk {
public:
    explicit ApprovalDesk(Receiver<ApprovalReply> answers) : answers_(std::move(answers)) {}

    /// Throws away answers already waiting, posts the numbered "approve" event and waits up to
    /// `wait` for the answer that quotes it. No answer in time, the owner's channel gone, or
    /// `stop` set while waiting all count as `Deny`. When `computer_left` becomes set first, the
    /// question is withdrawn ("withdrawn" event with its number) and there is no answer.
    std::optional<ApprovalAnswer> ask(PhoneEventQueue& events, const ApprovalQuestion& question,
                                      std::chrono::steady_clock::duration wait, const std::atomic<bool>& stop,
                                      const std::atomic<bool>* computer_left = nullptr);

private:
    std::mutex open_question_;
    Receiver<ApprovalReply> answers_;
    RequestIdCounter numbers_;
};

}  // namespace orva::core
