// ctest-labels: threads
// Starting an attempt: the typed address, a phone that does not answer, and the reconnection a
// remembered phone gets after the link drops.
#include <gtest/gtest.h>

#include "app/loop.hpp"
#include "phone/phone_connect.hpp"
#include "app/state_push.hpp"
#include "support/phone_visit.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;
using namespace std::chrono_literals;

TEST(PhoneAddress, ParsesWhatTheOwnerTypes) {
    struct Case {
        // In the rows below, nullopt in the second field means the text must be refused; otherwise
        // it is the text form the parsed address keeps.
        std::string text;
        std::optional<std::string> parsed;
    };
    // Port 0 cannot be dialled and 65536 is one more than 16 bits hold. An IPv6 address needs its
    // brackets: in fe80::1:7777 the last group could be the port or part of the address. Host
    // names are refused, as is a space before the port.
    for (const auto& c : std::vector<Case>{{"192.168.1.20:7777", "192.168.1.20:7777"},
                                           {"[fe80::1]:7777", "[fe80::1]:7777"},
                                           {"[::1]:1", "[::1]:1"},
                                           {"192.168.1.20", std::nullopt},
                                           {"192.168.1.20:0", std::nullopt},
                                           {"192.168.1.20:65536", std::nullopt},
                                           {"phone.local:7777", std::nullopt},
                                           {"fe80::1:7777", std::nullopt},
                                           {"1.2.3.4: 77", std::nullopt},
                                           {"", std::nullopt}}) {
        auto parsed = parse_phone_address(c.text);
        // Turns the result into an optional so that accepted and refused rows share one
        // comparison.
        EXPECT_EQ(parsed ? std::optional(parsed->text) : std::nullopt, c.parsed) << c.text;
    }
    EXPECT_TRUE(is_loopback_address(*parse_phone_address("127.3.4.5:80")));
    EXPECT_TRUE(is_loopback_address(*parse_phone_address("[::1]:80")));
    EXPECT_FALSE(is_loopback_address(*parse_phone_address("10.0.0.1:80")));
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ConnectTest : public PhoneVisitTest {};

TEST_F(ConnectTest, AnAddressWithoutAPortIsRefusedWithAHint) {
    message("ready");
    message("connect", "192.168.1.20");
    // Read right after the message without pumping: a text that does not parse starts no attempt.
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"Enter the address as IP:port, for example 192.168.1.20:7777."});
}

TEST_F(ConnectTest, APhoneThatDoesNotAnswerSaysSo) {
    std::uint16_t port;
    {
        // Opening a listener yields a free port number; the end of the scope closes it, so nobody
        // listens there when the computer dials.
        auto closed = LoopbackListener::open();
        port = closed.port;
    }
    message("ready");
    message("connect", "127.0.0.1:" + std::to_string(port));
    // The state changes inside the message handler, while the failure comes from the worker later
    // and needs the pump.
    EXPECT_EQ(state->visit.link_state, LinkState::Connecting);
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{"Could not connect: rejected: the phone did not answer at that address"});
}

// Starts an attempt and cancels it before any of its reports is handled, then lets the phone get
// as far as it can.
TEST_F(ConnectTest, TwoAttemptsInARowOnlyTheSecondCounts) {
    phone_plays(approving({send(core::Bye{1})}));
    message("ready");
    message("connect", phone_address());
    message("cancel");
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    // The attempt's reports arrive with its old generation and change nothing.
    ASSERT_TRUE(phone().wait_held("approve"));
    ASSERT_TRUE(pump_until([&] { return queue->take_all().size() == 0; }));
    // The absence of an effect has no event to wait for, so late reports get a moment to arrive
    // before they are handled.
    std::this_thread::sleep_for(50ms);
    handle_posted();
    EXPECT_FALSE(state->has_session());
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
}

// Plays two sessions with the same phone: the first drops without a goodbye, the second comes from
// the timer alone and ends in an orderly way.
TEST_F(ConnectTest, ARememberedPhoneIsTriedAgainEveryTenSecondsAfterTheLinkDrops) {
    message("ready");
    message("remember", "1");
    // The named holds stop the phone until release(), so the test can look at each state before
    // the script moves on.
    phone_plays(approving({send(core::ClassDone{255}), hold("drop"), drop()}));
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    // This deadline is what keeps the retries going; it must be set as soon as the link counts as
    // lost.
    ASSERT_TRUE(state->visit.reconnect_until);
    // Ends the first script and collects its failures before a second one takes over.
    EXPECT_TRUE(finish_phone().empty());

    // Must be in place before the clock moves, or the retry would find nobody at the address.
    phone_plays(approving({send(core::ClassDone{255}), expect_kind<core::Bye>("close"), send(core::Bye{0})}));
    // The clock is the test's own and on_tick is called by hand: after 9 seconds nothing may
    // happen, and one more makes the 10 that start the attempt.
    now += 9s;
    on_tick(*state, control);
    EXPECT_EQ(state->visit.link_state, LinkState::Lost);  // not yet
    now += 1s;
    on_tick(*state, control);
    EXPECT_EQ(state->visit.link_state, LinkState::Connecting);
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    // The key pinned in the first session lets the second recognise the phone.
    EXPECT_TRUE(state->visit.phone_recognized);
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Live && state->visit.wallet_ready; }));
    // A link that lives again must drop the deadline, or the timer would still count as
    // reconnecting.
    EXPECT_FALSE(state->visit.reconnect_until);
    // The script waits for the computer's Bye and answers with its own, so the reset comes through
    // the pump and not at once.
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    auto failures = finish_phone();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(state->phone.pinned_phone_key);  // remembered: the pin survives the reset
}

TEST_F(ConnectTest, LeavingWhileConnectingResetsAtOnce) {
    // The phone hangs up once released: a session the computer set up after the owner left is
    // dropped unread with the loop's next pass, which this test does not run.
    phone_plays({expect_kind<core::HelloComputer>("hello"), hold("approve"), drop()});
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    message("go");
    // No pump in between: without a running session the reset has to happen in the handler itself.
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    EXPECT_FALSE(state->has_session());
    // Lets the script go on to its hang-up; it would otherwise stay at the hold.
    phone().release();
}

TEST_F(ConnectTest, RememberAndStrictAreRefusedWhileASessionRunsAndSaySo) {
    phone_plays({expect_kind<core::HelloComputer>("hello"), hold("approve"), drop()});
    message("ready");
    message("connect", phone_address());
    // Waits for the session itself, since its existence is what locks the two settings.
    ASSERT_TRUE(pump_until([&] { return state->has_session(); }));
    // Takes away the messages from connecting, so the comparison below sees just the two refusals.
    new_toasts();
    message("remember", "1");
    message("strict", "1");
    EXPECT_FALSE(state->phone.remember_pairing);
    EXPECT_FALSE(state->phone.strict_mode);
    EXPECT_EQ(new_toasts(),
              (std::vector<std::string>{"Remembering your phone cannot change during a session: leave it first.",
                                        "Strict mode cannot change during a session: leave it first."}));
    message("go");
    phone().release();
}

TEST_F(ConnectTest, TheReconnectionGoesOnAfterAnAttemptThatFailed) {
    message("ready");
    message("remember", "1");
    phone_plays(approving({send(core::ClassDone{255}), hold("drop"), drop()}));
    message("connect", phone_address());
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    EXPECT_TRUE(finish_phone().empty());
    // The phone is gone from its address for a while.
    {
        // The listener closes with the scope, so the stored address points to a port where nothing
        // answers.
        auto closed = LoopbackListener::open();
        state->phone.last_phone_address = "127.0.0.1:" + std::to_string(closed.port);
    }
    // Probes run in real time, unlike the ticks, so a short limit keeps the two failures quick.
    state->phone.probe_timeout = 1s;
    // One round is not enough: the second shows that a failed attempt leaves the timer able to
    // start another.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The wait counts afresh after each attempt, so every round moves the clock by the full 10
        // seconds.
        now += 10s;
        on_tick(*state, control);
        EXPECT_EQ(state->visit.link_state, LinkState::Connecting);
        // A failed retry goes back to Lost with its deadline kept, where a failed first attempt
        // ends in Anonymous.
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
        EXPECT_TRUE(state->visit.reconnect_until);
    }
}

}  // namespace
}  // namespace orva::desktop::test
