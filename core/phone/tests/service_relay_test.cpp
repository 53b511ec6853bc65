// ctest-labels: threads
#include "phone/service_relay.hpp"

#include <future>

#include <gtest/gtest.h>

#include "link/codes.hpp"
#include "reach/relay_signing.hpp"
#include "support/host_fixture.hpp"
#include "support/relay_double.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

// The retry pause is 300 ms, so the 700 ms and 600 ms waits below that expect no second request
// last longer than one pause.
HostTimers relay_timers() {
    HostTimers timers = fixture_timers();
    timers.relay.retry_pause = 300ms;
    timers.relay.pause_step = 50ms;
    timers.relay.dial.read_slack = 200ms;
    return timers;
}

/// A computer that has met the phone at the relay: its session over the met socket.
bool start_over(Computer& computer, Socket socket) {
    // The link takes over the socket and the session takes over the link, so the caller's socket
    // is spent even when this returns false.
    auto link = connect_link_tcp(std::move(socket), computer.identity);
    if (!link) return false;
    auto started = start_browser_session(std::move(*link), computer.device.device_id,
                                         computer.device.signing_key.public_key, false, false, computer.journal);
    if (!started) return false;
    computer.session.emplace(std::move(*started));
    return true;
}

TEST(ServiceRelay, AComputerThatRemembersThePhoneReachesItsHome) {
    RelayDouble relay;
    auto service = start_fixture_service(fixture_vault({}), relay_timers());
    Owner owner(service);
    restart_relay_home(*service, relay.address());
    // The phone must have reached the relay before the computer dials; the request is also needed
    // for the checks on index 0 that follow.
    ASSERT_TRUE(relay.wait_for_requests(1));
    EXPECT_TRUE(relay.requests()[0].signature_valid);
    // The request is identified by a key derived from the wallet key, whereas the meeting place
    // below is derived from the service's phone key.
    EXPECT_EQ(relay.requests()[0].key_hash, relay_key_hash(derive_cloud_auth_key(fixture_wallet_key()).public_key));

    // The computer works out the home id from the phone's public key, so it needs no connection
    // code.
    auto met = meet_at_relay(relay.address(), relay_home_id(service->phone_key), nullptr, 0, 10s);
    ASSERT_TRUE(met.has_value()) << met.error().debug();
    Computer computer;
    ASSERT_TRUE(start_over(computer, std::move(*met)));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    // No code was accepted for this visit, so the event says scanned is false; the joined computer
    // further down gives true.
    EXPECT_EQ(owner.count("\"scanned\":false"), 1u);
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
}

TEST(ServiceRelay, ARelayThatRefusesTheWalletIsReportedOnce) {
    RelayDouble relay;
    relay.script({RelayAnswer::status(401, "Unauthorized")});
    auto service = start_fixture_service(fixture_vault({}), relay_timers());
    Owner owner(service);
    restart_relay_home(*service, relay.address());
    EXPECT_TRUE(
        owner.wait_for("{\"type\":\"home\",\"ok\":false,\"reason\":\"rejected: the relay refused this Wallet "
                       "(not allowed there, or the clock is off)\"}"));
    // A refusal must not be retried: 700 ms would be enough for another attempt after the 300 ms
    // pause.
    EXPECT_FALSE(relay.wait_for_requests(2, 700ms));
    EXPECT_EQ(owner.count("\"type\":\"home\""), 1u);
}

TEST(ServiceRelay, AnAcceptedCodeJoinsItsComputer) {
    RelayDouble relay;
    auto service = start_fixture_service(fixture_vault({}), relay_timers());
    Owner owner(service);
    Computer computer;
    ConnectionCode code;
    code.server = relay.address();
    // The expiry is in Unix seconds, here ten minutes ahead, so the code is still valid when the
    // phone accepts it.
    code.expiry = static_cast<std::uint64_t>(std::time(nullptr)) + 600;
    code.computer_key = computer.identity.public_key;
    random_bytes(code.meeting_id);
    // Meeting blocks until the other side arrives, so the computer waits on its own thread while
    // this one plays the phone.
    auto waiting = std::async(std::launch::async,
                              [&] { return meet_at_relay(relay.address(), code.meeting_id, nullptr, 0, 10s); });
    // Waiting here fixes the order of requests: the computer's is index 0 and the phone's is index
    // 1, which the signature check at the end relies on.
    ASSERT_TRUE(relay.wait_for_requests(1));

    // The relay address is given with a trailing slash and the code's server without one; the two
    // must still count as the same relay.
    ASSERT_TRUE(accept_connection_code(*service, *encode_connection_code(code), relay.address() + "/"));
    auto met = waiting.get();
    ASSERT_TRUE(met.has_value()) << met.error().debug();
    ASSERT_TRUE(start_over(computer, std::move(*met)));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    EXPECT_TRUE(owner.wait_for("{\"type\":\"join\",\"state\":\"dialing\"}"));
    EXPECT_EQ(owner.count("\"scanned\":true"), 1u);
    EXPECT_TRUE(relay.requests()[1].signature_valid);
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
}

TEST(ServiceRelay, AJoinWhoseComputerNeverComesIsReported) {
    RelayDouble relay;
    auto timers = relay_timers();
    // Nobody goes to this meeting, so the short wait decides how soon the join fails.
    timers.relay.join_wait = 200ms;
    auto service = start_fixture_service(fixture_vault({}), timers);
    Owner owner(service);
    ConnectionCode code;
    code.server = relay.address();
    code.expiry = static_cast<std::uint64_t>(std::time(nullptr)) + 600;
    // Accepting succeeds because the code itself is good. The missing computer is reported later,
    // as an event.
    ASSERT_TRUE(accept_connection_code(*service, *encode_connection_code(code), relay.address()));
    EXPECT_TRUE(
        owner.wait_for("{\"type\":\"join\",\"ok\":false,\"reason\":\"rejected: the other device did not "
                       "come to the relay in time\"}"));
}

TEST(ServiceRelay, StoppingTheServiceTurnsTheHomeOff) {
    RelayDouble relay;
    auto service = start_fixture_service(fixture_vault({}), relay_timers());
    restart_relay_home(*service, relay.address());
    // The home connection must exist before the service stops, or there would be nothing to see
    // closed.
    ASSERT_TRUE(relay.wait_for_requests(1));
    service.reset();
    EXPECT_TRUE(relay.wait_for_client_close(0, 3s));
    // 600 ms is twice the retry pause, so a home loop that outlived the service would have asked
    // again by then.
    EXPECT_FALSE(relay.wait_for_requests(2, 600ms));
}

}  // namespace
