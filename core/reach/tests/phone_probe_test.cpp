// ctest-labels: threads
#include "reach/phone_probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/net.hpp"

namespace orva::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PhoneCandidate loopback_candidate(std::uint16_t port, CandidateKind kind = CandidateKind::Typed) {
    return {IpAddress::v4(127, 0, 0, 1), port, kind};
}

/// A listener on 127.0.0.1 at a port the system chose.
struct Listener {
    Socket socket;
    std::uint16_t port = 0;

    explicit Listener(int backlog = 16) {
        socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket.fd(), backlog);
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    /// The next connection, waiting up to `limit`; invalid when none came.
    Socket accept_within(std::chrono::milliseconds limit = 3000ms) const {
        pollfd ready{socket.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return Socket();
        return Socket(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

/// A port nobody listens on.
std::uint16_t closed_port() {
    Listener listener;
    return listener.port;
}

/// A listener whose accept queue is already full: a connect to it is not answered (its SYN is
/// dropped) until `release` takes the connection that fills the queue, and then completes at the
/// connecting side's next SYN, about a second after it began.
struct SlowListener : Listener {
    Socket filler;

    SlowListener() : Listener(0), filler(test::connect_loopback(port)) {}
    /// Accepts (and closes) the connection that filled the queue.
    void release() const { Socket taken = accept_within(); }
};

/// Whether the peer of `socket` closed its side within `limit`.
bool closed_by_peer(const Socket& socket, std::chrono::milliseconds limit) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::recv(socket.fd(), &byte, 1, 0) == 0;
}

TEST(PhoneProbe, EmptyListReturnsNoneAtOnce) {
    auto started = Clock::now();
    EXPECT_FALSE(probe_phone_candidates({}, 5000ms).has_value());
    EXPECT_LT(Clock::now() - started, 100ms);
}

TEST(PhoneProbe, AllRefusedReturnsNoneWithoutWaitingOutTheLimit) {
    std::vector<PhoneCandidate> candidates{loopback_candidate(closed_port())};
    auto started = Clock::now();
    EXPECT_FALSE(probe_phone_candidates(candidates, 5000ms).has_value());
    EXPECT_LT(Clock::now() - started, 1000ms);
}

TEST(PhoneProbe, TheAnsweringCandidateWinsWhateverItsPlace) {
    SlowListener slow;
    Listener open;
    std::vector<PhoneCandidate> candidates{loopback_candidate(slow.port, CandidateKind::Typed),
                                           loopback_candidate(closed_port(), CandidateKind::UsbTether),
                                           loopback_candidate(open.port, CandidateKind::Hotspot)};
    auto result = probe_phone_candidates(candidates, 3000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->candidate, candidates[2]);
    EXPECT_TRUE(result->socket.valid());
    EXPECT_LT(result->elapsed, 1000ms);

    // The phone at the other end sees the connection the result holds.
    auto accepted = open.accept_within();
    ASSERT_TRUE(accepted.valid());
    ASSERT_EQ(::send(result->socket.fd(), "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(::recv(accepted.fd(), &byte, 1, 0), 1);

    // The slow candidate connects after the answer was taken: that socket is closed, not kept.
    slow.release();
    auto late = slow.accept_within(4000ms);
    ASSERT_TRUE(late.valid());
    EXPECT_TRUE(closed_by_peer(late, 3000ms));
}

TEST(PhoneProbe, OfTwoAnswersOneIsTakenAndTheOtherClosed) {
    Listener first;
    Listener second;
    std::vector<PhoneCandidate> candidates{loopback_candidate(first.port), loopback_candidate(second.port)};
    auto result = probe_phone_candidates(candidates, 3000ms);
    ASSERT_TRUE(result.has_value());
    const bool took_first = result->candidate.port == first.port;
    auto winner = (took_first ? first : second).accept_within();
    auto loser = (took_first ? second : first).accept_within();
    ASSERT_TRUE(winner.valid());
    ASSERT_TRUE(loser.valid());
    EXPECT_TRUE(closed_by_peer(loser, 3000ms));
    EXPECT_FALSE(closed_by_peer(winner, 200ms));
}

TEST(PhoneProbe, NothingInTimeGivesNoneWithinTheLimitAndALittle) {
    SlowListener slow;
    std::vector<PhoneCandidate> candidates{loopback_candidate(slow.port)};
    auto started = Clock::now();
    EXPECT_FALSE(probe_phone_candidates(candidates, 300ms).has_value());
    auto took = Clock::now() - started;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 900ms);
}

TEST(PhoneProbe, NoSocketOrThreadIsLeftBehind) {
    // Probe threads are detached: an earlier case's may still be ending when this one counts, so
    // the counts must come back to at most where they started, not exactly there.
    const auto fds = test::open_fd_count();
    const auto threads = test::thread_count();
    {
        Listener first;
        Listener second;
        std::vector<PhoneCandidate> candidates{loopback_candidate(first.port), loopback_candidate(second.port),
                                               loopback_candidate(first.port, CandidateKind::Hotspot)};
        for (int round = 0; round < 5; ++round) {
            auto result = probe_phone_candidates(candidates, 1000ms);
            ASSERT_TRUE(result.has_value());
        }
        EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads; }, 5));
    }
    EXPECT_TRUE(test::eventually([&] { return test::open_fd_count() <= fds; }, 5));
}

}  // namespace
}  // namespace orva::core
