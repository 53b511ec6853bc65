/*
 * Puts one numbered question at a time to the owner and waits in short slices for the matching
 * reply; a computer that leaves ends the wait without an answer, while a stop, a closed channel or
 * the deadline ends it as a denial.
 */
#include "phone/owner_approval.hpp"

#include <algorithm>

namespace orva::core {

namespace {
// How often a waiting question looks at the stop flag.
constexpr std::chrono::milliseconds kStopCheck{50};
}  // namespace

std::optional<ApprovalAnswer> ApprovalDesk::ask(PhoneEventQueue& events, const ApprovalQuestion& question,
                                                std::chrono::steady_clock::duration wait, const std::atomic<bool>& stop,
                                                const std::atomic<bool>* computer_left) {
    // Held for the whole wait, so a second caller's drain below cannot swallow the reply meant for
    // this question.
    std::lock_guard lock(open_question_);
    while (answers_.try_recv()) {}
    std::uint32_t id = numbers_.take();
    events.push(approve_event(id, question.code, question.trusted, question.fingerprint, question.strict,
                              question.scanned));
    // Fixed once, so replies to other prompts, which send the loop round again, do not extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!stop.load()) {
        if (computer_left && computer_left->load()) {
            events.push(approval_withdrawn_event(id));
            return std::nullopt;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto reply = answers_.recv_until(std::min(deadline, now + kStopCheck));
        if (reply) {
            if (reply->id == id) return reply->answer;
            continue;  // an answer to another prompt
        }
        if (is_channel_closed(reply.error())) break;
    }
    return ApprovalAnswer::Deny;
}

}  // namespace orva::core
