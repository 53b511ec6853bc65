#include "reach/phone_probe.hpp"

#include "base/threads.hpp"
#include "base/channel.hpp"
#include "reach/tcp_connect.hpp"

namespace orva::core {

namespace {

using Clock = std::chrono::steady_clock;

struct ProbeAnswer {
    PhoneCandidate candidate;
    Socket socket;
};

void probe_one(Sender<ProbeAnswer> answers, PhoneCandidate candidate, std::chrono::milliseconds limit) {
    auto socket = tcp_connect(candidate.address, candidate.port, limit);
    if (!socket) return;
    // A failed send means the probe has stopped waiting: the answer, and its socket, are
    // dropped (closed) right there.
    (void)answers.send(ProbeAnswer{candidate, std::move(*socket)});
}

}  // namespace

std::optional<PhoneProbeResult> probe_phone_candidates(std::span<const PhoneCandidate> candidates,
                                                       std::chrono::milliseconds connect_limit) {
    const auto started = Clock::now();
    auto [sender, answers] = make_channel<ProbeAnswer>();
    for (const auto& candidate : candidates) {
        // Without a thread for it, a candidate is simply not tried.
        (void)start_detached([sender, candidate, connect_limit] { probe_one(sender, candidate, connect_limit); });
    }
    sender = Sender<ProbeAnswer>();
    auto answer = answers.recv_until(Clock::now() + connect_limit + kProbeSlack);
    if (!answer) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return PhoneProbeResult{answer->candidate, std::move(answer->socket), elapsed};
}

}  // namespace orva::core
