/*
 * Carries owner questions from a session to the phone and the answers back: the session's sender
 * and request id are kept under a fresh phone-side id, and answering takes that entry out and
 * replies under the session's own id.
 */
#include "phone/owner_questions.hpp"

namespace orva::core {

void request_stepup_approval(OwnerQuestions& questions, PhoneEventQueue& events, const Sender<StepUpDecision>& answers,
                             bool local, std::uint32_t request_id, std::string_view site) {
    auto id = questions.next_request_id.take();
    // Registered before the event is posted, so an answer that comes back at once finds its entry.
    questions.stepups.put(id, {answers, request_id, local});
    events.push(stepup_event(id, site, local));
}

void request_passkey_approval(OwnerQuestions& questions, PhoneEventQueue& events,
                              const Sender<PasskeyDecision>& answers, bool local, std::uint32_t request_id,
                              std::string_view prompt) {
    auto id = questions.next_request_id.take();
    questions.passkeys.put(id, {answers, request_id, local});
    events.push(passkey_event(id, local, prompt));
}

bool answer_stepup_request(OwnerQuestions& questions, std::uint32_t id, bool allow) {
    auto pending = questions.stepups.take(id);
    if (!pending) return false;
    return pending->answer.send({pending->request_id, allow});
}

bool answer_passkey_request(OwnerQuestions& questions, std::uint32_t id, std::int32_t account) {
    auto pending = questions.passkeys.take(id);
    if (!pending) return false;
    return pending->answer.send({pending->request_id, account});
}

// Matches on the flag alone, so it must run before the next visit with the same flag registers
// questions, or those are dropped too.
void forget_visit_questions(OwnerQuestions& questions, bool local) {
    questions.stepups.remove_visit(local);
    questions.passkeys.remove_visit(local);
}

}  // namespace orva::core
