// Trying every phone candidate at once and taking the first that accepts a TCP connection.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "link/transport.hpp"
#include "reach/phone_gateways.hpp"

namespace orva::core {

/// How long `probe_phone_candidates` waits beyond the connect limit for the first answer.
inline constexpr std::chrono::milliseconds kProbeSlack{200};

/// The candidate that answered first, its connected socket (owned by whoever holds the result)
/// and the time from the start of the probe until its answer was taken.
struct PhoneProbeResult {
    PhoneCandidate candidate;
    Socket socket;
    std::chrono::milliseconds elapsed{0};
};

/// Connects to every candidate at the same time, each on a short-lived thread of its own, and
/// gives the first that accepted; none when none did within `connect_limit` (plus 200 ms). Every
/// other socket is closed, also one that connects after the wait has ended. An empty list gives
/// none at once. The threads are never joined; each ends within `connect_limit`.
std::optional<PhoneProbeResult> probe_phone_candidates(std::span<const PhoneCandidate> candidates,
                                                       std::chrono::milliseconds connect_limit);

}  // namespace orva::core
