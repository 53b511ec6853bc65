// The phone's side of one session with one computer, from the finished link to the session's
// end: the computer's Hello, its admission, the Hello reply, the push of the Wallet class by
// class, and the requests, changes, eggs, step-ups and passkey questions that follow.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "base/errors.hpp"
#include "phone/host_context.hpp"
#include "link/link.hpp"
#include "phone/owner_questions.hpp"
#include "phone/visit_end.hpp"

namespace orva::core {

/// What the connection gives its session: where step-up and passkey questions go and where the
/// owner's answers come back, and whether this is the in-process pipe.
struct SessionHooks {
    std::function<void(std::uint32_t request_id, std::string_view site)> stepup_requester;
    std::optional<Receiver<StepUpDecision>> stepup_answers;
    std::function<void(std::uint32_t request_id, std::string_view prompt)> passkey_requester;
    std::optional<Receiver<PasskeyDecision>> passkey_answers;
    /// A network session puts its control sender into the service's slot, so the owner can end it.
    bool uses_control_slot = false;
    bool local = false;
};

/// The outcome of a visit and the computer it concerns; empty until the session sets it.
struct OutcomeCell {
    std::mutex mutex;
    std::optional<std::pair<SessionOutcome, PublicKey32>> value;
};

/// What the session knows of its connection.
struct ConnectionInfo {
    bool local = false;
    bool scanned = false;
    OutcomeCell outcome;
    /// The admitted computer's browser, unless the session forgot it at its end.
    std::optional<DeviceId> browser;
    ServiceShared& shared;
    HostContext& context;
    /// When the computer's Hello must have come; without one, the Hello wait from the session's start.
    std::optional<std::chrono::steady_clock::time_point> hello_deadline;
};

/// Runs one session to its end. A computer's Bye ends it normally with the summary; every other
/// end is an error, after the Bye the error calls for. The link's transport is shut down at the end.
Result<SessionSummary> serve_computer_session(Link link, ConnectionInfo& info, SessionHooks hooks);

/// The reader of a phone-side session: forwards every frame as `run_link_reader` does, but waits
/// while `limit` bytes are read and not yet taken, so a computer that sends faster than the phone
/// applies is slowed down, not cut off. Only when nothing is taken for `stall` does it end with
/// "peer is flooding the link".
void host_link_reader(LinkReader reader, const Sender<HostInput>& sender, std::atomic<std::uint64_t>& in_flight,
                      std::uint64_t limit, std::chrono::milliseconds stall);

}  // namespace orva::core
