// The phone's two ways of meeting a computer at the owner's relay, both signed with the Wallet's
// account key: the home, where the phone keeps waiting under its own home id for computers that
// remember it, and the one-shot join of a connection code a computer shows. Every meeting is
// handed to the phone's service through a `RelayMeetingSink`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/relay_address.hpp"
#include "crypto/keys.hpp"
#include "link/transport.hpp"
#include "reach/relay_request.hpp"

namespace orva::core {

/// What the home and join threads need of the phone's service. Called from those threads.
class RelayMeetingSink {
public:
    virtual ~RelayMeetingSink() = default;
    /// Takes a joined socket as a computer connection; the join names the computer its code
    /// carried, the home none. False when the service takes no more connections (the socket is
    /// closed then).
    virtual bool hand_over(Socket socket, std::optional<PublicKey32> expected_computer) = 0;
    /// Whether the service is stopping.
    virtual bool stopping() const = 0;
    /// The home has stopped for good (the relay refused this Wallet).
    virtual void home_ended(const CoreError& error) = 0;
    /// A join is on its way to the relay.
    virtual void join_dialing() = 0;
    /// A join did not meet its computer.
    virtual void join_failed(const CoreError& error) = 0;
};

/// The waits of the home and join; only tests change them.
struct RelayMeetingTimers {
    std::chrono::milliseconds home_wait{600'000};
    std::chrono::milliseconds join_wait{60'000};
    /// The pause before the home tries again after a failure, taken in steps that each check
    /// whether the home was restarted.
    std::chrono::milliseconds retry_pause{20'000};
    std::chrono::milliseconds pause_step{1'000};
    RelayDialSettings dial;
    /// Called by the home thread right after each request was sent and before its handle is
    /// stored. Only tests set it, to restart the home at that moment.
    std::function<void()> after_home_request;
};

/// The home's state, shared by the service and its home thread: the generation (raised by every
/// restart; a thread of an older one leaves) and, behind the mutex, a second handle of the
/// request waiting at the relay and of every connection met through the home, so that a restart
/// can cut them all.
struct RelayHomeCell {
    std::atomic<std::uint64_t> generation{0};
    std::mutex mutex;
    std::optional<Socket> waiting;
    std::vector<Socket> met;
};

/// What a home thread is started with besides its address.
struct RelayHomeStart {
    std::shared_ptr<RelayMeetingSink> sink;
    Ed25519SigningKey account_key;
    PublicKey32 phone_link_key{};  ///< names the home (`relay_home_id`)
    RelayMeetingTimers timers;
};

/// Retires the running home (a new generation), cuts the request waiting at the relay and every
/// connection met through the home, and, for a valid relay address, starts a new home thread:
/// signed requests under the phone's home id, each waiting up to the home wait; a meeting is
/// handed over and the next request follows at once; a failure is retried after the pause; the
/// relay refusing this Wallet ends the home with `home_ended`. Without an address, or with an
/// invalid one, the home stays off.
void restart_relay_home(const std::shared_ptr<RelayHomeCell>& cell, std::optional<std::string_view> relay_address,
                        const RelayHomeStart& start);

/// One accepted connection code to meet at the relay.
struct RelayJoinStart {
    std::shared_ptr<RelayMeetingSink> sink;
    Ed25519SigningKey account_key;
    std::string relay_address;
    PublicKey32 computer_key{};
    RelayId meeting_id{};
    std::uint64_t accepted_at = 0;  ///< Unix seconds, the time the signed request carries
    RelayMeetingTimers timers;
};

/// Starts the join on a detached thread: `join_dialing`, one signed request under the code's
/// meeting id waiting up to the join wait, then the socket handed over with the code's computer
/// key, or `join_failed` with the error.
void start_relay_join(RelayJoinStart start);

}  // namespace orva::core
