// Step-up and passkey questions waiting for the phone's owner. A session asks through the
// service: the question is registered under a phone-side id and posted to the phone's screen;
// the owner's answer, quoting that id, travels back on the asking session's own channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "phone/phone_events.hpp"

namespace orva::core {

/// The owner's answer to a step-up question, as the asking session receives it.
struct StepUpDecision {
    std::uint32_t request_id = 0;  // the computer's own request id
    bool allow = false;
};

/// The owner's choice for a passkey question, as the asking session receives it.
struct PasskeyDecision {
    std::uint32_t request_id = 0;  // the computer's own request id
    std::int32_t account = -1;     // index into the prompt's accounts; -1 refuses
};

/// Numbers the owner's questions; step-up and passkey questions share it. Starts at 1 and wraps.
class RequestIdCounter {
public:
    std::uint32_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> next_{1};
};

/// A question waiting for the owner: where its answer goes, the computer's own request id, and
/// whether the asking visit is the in-process one.
template <typename Answer>
struct PendingRequest {
    Sender<Answer> answer;
    std::uint32_t request_id = 0;
    bool local = false;
};

/// The questions of one kind waiting for the owner, by phone-side id.
template <typename Answer>
class PendingRegistry {
public:
    /// Registers a question, dropping one already under that id.
    void put(std::uint32_t id, PendingRequest<Answer> request) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(id, std::move(request));
    }
    /// Takes the question out; none when it was never asked, already answered or its visit ended.
    std::optional<PendingRequest<Answer>> take(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return std::nullopt;
        auto request = std::move(found->second);
        entries_.erase(found);
        return request;
    }
    /// Drops every question of the visit with this local flag.
    void remove_visit(bool local) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.second.local == local; });
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, PendingRequest<Answer>> entries_;
};

/// Every question of one service waiting for the owner.
struct OwnerQuestions {
    RequestIdCounter next_request_id;
    PendingRegistry<StepUpDecision> stepups;
    PendingRegistry<PasskeyDecision> passkeys;
};

/// Registers a step-up question for the computer's request and posts its "stepup" event.
void request_stepup_approval(OwnerQuestions& questions, PhoneEventQueue& events, const Sender<StepUpDecision>& answers,
                             bool local, std::uint32_t request_id, std::string_view site);

/// Registers a passkey question and posts its "passkey" event with the prompt object's members.
void request_passkey_approval(OwnerQuestions& questions, PhoneEventQueue& events,
                              const Sender<PasskeyDecision>& answers, bool local, std::uint32_t request_id,
                              std::string_view prompt);

/// Takes the step-up question out and sends the owner's answer to its session; true when the
/// session is still there to receive it.
bool answer_stepup_request(OwnerQuestions& questions, std::uint32_t id, bool allow);

/// Takes the passkey question out and sends the owner's choice to its session; true when the
/// session is still there to receive it.
bool answer_passkey_request(OwnerQuestions& questions, std::uint32_t id, std::int32_t account);

/// Drops every unanswered question of the visit with this local flag, at the end of that visit.
void forget_visit_questions(OwnerQuestions& questions, bool local);

}  // namespace orva::core
