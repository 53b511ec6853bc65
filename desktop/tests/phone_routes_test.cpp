// ctest-labels: threads
// The ways to the phone besides a typed address: the gateways of a cable or hotspot (a stranger
// that answers first does not end the search), the remembered phone's relay home as the fallback,
// and a connection code shown here and joined at the relay by the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/event_handler.hpp"
#include "app/loop.hpp"
#include "app/state_push.hpp"
#include "link/codes.hpp"
#include "phone/phone_connect.hpp"
#include "reach/relay_request.hpp"
#include "reach/relay_signing.hpp"
#include "support/phone_visit.hpp"
#include "support/hex.hpp"
#include "support/relay_double.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;
using namespace std::chrono_literals;

/// A TCP socket bound to `ip` at `port` (0: any free one), listening only when asked.
core::Socket bound_socket(const char* ip, std::uint16_t port, bool listening) {
    core::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    // A failed bind gives back an empty socket, so a caller can test valid() instead of dialling
    // an address nobody holds.
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return core::Socket();
    // A bound socket that does not listen keeps its port but refuses connections, which lets a
    // test decide when the phone becomes reachable.
    if (listening) ::listen(socket.fd(), 16);
    return socket;
}

// Reads back the port the system chose when the socket was bound to port 0.
std::uint16_t port_of(const core::Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

/// The next accepted connection that carries a byte: a probe's connection that was closed
/// unused (a candidate that lost the race) is skipped.
core::Socket accept_talking(const core::Socket& listener) {
    for (;;) {
        core::Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept ends the loop with an invalid socket; going round again could spin
        // forever.
        if (!accepted.valid()) return accepted;
        char byte;
        // Blocks until a byte or the end of the stream comes. MSG_PEEK leaves the byte in place,
        // so the handshake can still read it; a closed connection gives 0 and the next one is
        // tried.
        if (::recv(accepted.fd(), &byte, 1, MSG_PEEK) == 1) return accepted;
    }
}

// Sets up a remembered phone without playing a first pairing; the tests choose which route leads
// to it.
class PhoneRoutesTest : public PhoneVisitTest {
protected:
    /// Pins the scripted phone's key and remembers it, as after an earlier pairing.
    void remember_phone() {
        message("ready");
        // A script that runs with phone_identity is then recognised, while one with default
        // settings counts as a stranger.
        state->phone.pinned_phone_key = phone_identity.public_key;
        state->phone.remember_pairing = true;
        state->phone.probe_timeout = 1s;
    }
    std::vector<std::string> errors() const { return {state->errors.lines().begin(), state->errors.lines().end()}; }
};

TEST_F(PhoneRoutesTest, FindPhoneWithoutACableOrHotspotSaysSoAndStartsNothing) {
    message("ready");
    auto generation = state->phone.link_generation;
    message("find-phone");
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    // An attempt would have taken a new generation, so an equal number shows that none was
    // started.
    EXPECT_EQ(state->phone.link_generation, generation);
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{"No USB cable or hotspot connection to a phone was found on this computer."});
}

// A gateway that answers first but is not the phone (it hangs up in the handshake, or holds
// another key than the pinned one) must not end the search: the other gateway is the phone.
TEST_F(PhoneRoutesTest, AStrangerThatAnswersFirstLeavesTheSearchToTheNextGateway) {
    // The first round has the stranger hang up, the second lets it finish a handshake with a key
    // that is not the pinned one.
    for (bool stranger_has_a_key : {false, true}) {
        SCOPED_TRACE(stranger_has_a_key ? "another phone's key" : "no handshake");
        remember_phone();
        // The phone's gateway refuses connections until the stranger was reached, so the
        // stranger always answers first.
        auto phone_socket = bound_socket("127.0.0.1", 0, false);
        auto port = port_of(phone_socket);
        // A gateway entry carries no port, so both addresses must share the one stored in
        // last_phone_address.
        auto stranger_socket = bound_socket("127.0.0.2", port, true);
        ASSERT_TRUE(stranger_socket.valid());
        state->phone.last_phone_address = "127.0.0.1:" + std::to_string(port);
        // The stranger is listed first and is also the one that listens first, so the search
        // cannot succeed just by taking the first entry.
        state->phone.scan_gateways = [] {
            return std::vector<core::GatewayEntry>{{core::IpAddress::v4(127, 0, 0, 2), core::CandidateKind::Hotspot},
                                                   {core::IpAddress::v4(127, 0, 0, 1), core::CandidateKind::UsbTether}};
        };
        std::unique_ptr<ScriptedPhone> stranger, real;
        std::promise<void> phone_listens;
        std::thread stranger_thread([&] {
            // Accepting here proves that the stranger was reached; the phone's socket starts to
            // listen after that.
            core::Socket accepted(::accept4(stranger_socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            ::listen(phone_socket.fd(), 16);
            // The phone's thread waits for this, because accept on a socket that does not listen
            // yet fails at once.
            phone_listens.set_value();
            // Without a key the accepted socket closes when this thread ends, and that is the
            // hang-up in the handshake. Otherwise a scripted phone with default settings, and so
            // another key, takes it over.
            if (stranger_has_a_key)
                stranger = std::make_unique<ScriptedPhone>(core::Transport(std::move(accepted)),
                                                           std::vector<PhoneStep>{});
        });
        std::thread phone_thread([&] {
            PhoneSettings settings;
            settings.identity = phone_identity;
            phone_listens.get_future().wait();
            // A probe may connect and close again unused, so the script must get the connection
            // that really talks.
            real = std::make_unique<ScriptedPhone>(core::Transport(accept_talking(phone_socket)),
                                                   std::vector<PhoneStep>{expect_kind<core::HelloComputer>("hello"),
                                                                          hold("approve"), drop()},
                                                   settings);
        });
        message("find-phone");
        EXPECT_EQ(state->visit.peer_label, "looking for your phone…");
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }))
            << link_text(*state) << ::testing::PrintToString(errors()) << ::testing::PrintToString(new_toasts());
        // The threads fill the two phone pointers, so both must be joined before the test reads
        // either.
        stranger_thread.join();
        phone_thread.join();
        EXPECT_TRUE(state->visit.phone_recognized);
        // The stranger's wrong key must leave no trace once the right phone is found.
        EXPECT_FALSE(state->phone.phone_mismatch);
        EXPECT_EQ(state->visit.peer_label, "your phone, by the USB cable");
        ASSERT_TRUE(state->phone.route);
        EXPECT_EQ(state->phone.route->first, "the USB cable");
        // The stored address is still the phone's and was not replaced by that of the stranger who
        // answered first.
        EXPECT_EQ(state->phone.last_phone_address, "127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(real->wait_held("approve"));
        message("go");
        EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
        // Leaving starts a clearing of browsing data that ends later; the next round must begin
        // after it.
        ASSERT_TRUE(pump_until([&] { return !state->views.clearing_browsing_data; }));
        // The script has to leave its hold before finish() can end it.
        real->release();
        real->finish();
        if (stranger) stranger->finish();
    }
}

TEST_F(PhoneRoutesTest, AStrangerAloneIsReportedAsTheWrongPhone) {
    remember_phone();
    ScriptedPhone* stranger_phone = nullptr;
    std::unique_ptr<ScriptedPhone> stranger;
    std::thread acceptor([&] {
        // Default settings give this phone a key other than the pinned one, so it fails the check
        // although the handshake itself works.
        stranger = std::make_unique<ScriptedPhone>(core::Transport(listener.accept()),
                                                   std::vector<PhoneStep>{expect_kind<core::HelloComputer>("hello")});
        stranger_phone = stranger.get();
    });
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    // The pointer is written by the acceptor thread and may be read after the join, not before.
    acceptor.join();
    EXPECT_TRUE(state->phone.phone_mismatch);
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{"Could not connect: rejected: this is not the phone you paired with"});
    auto report = stranger_phone->finish();
    EXPECT_FALSE(report.failures.empty());  // the computer left before its Hello
}

TEST_F(PhoneRoutesTest, ARememberedPhoneElsewhereIsMetAtItsRelayHome) {
    RelayDouble relay;
    remember_phone();
    state->phone.relay_url = relay.address();
    // The meeting place follows from the phone's public key, so a computer that has the key pinned
    // finds it without any exchange.
    auto home_id = core::relay_home_id(phone_identity.public_key);
    std::unique_ptr<ScriptedPhone> phone_at_home;
    std::thread home([&] {
        // Plays the phone's side of the meeting and waits for the computer there. If it fails, the
        // ASSERT leaves just this thread, and phone_at_home stays null.
        auto met = core::meet_at_relay(relay.address(), home_id, nullptr, 0, 20s);
        ASSERT_TRUE(met);
        PhoneSettings settings;
        settings.identity = phone_identity;
        phone_at_home = std::make_unique<ScriptedPhone>(
            core::Transport(std::move(*met)),
            std::vector<PhoneStep>{expect_kind<core::HelloComputer>("hello"), hold("approve"), drop()}, settings);
    });
    std::uint16_t closed_port;
    {
        // The typed address must fail first: the port is closed again, so the direct attempt ends
        // and the relay gets its turn.
        auto closed = LoopbackListener::open();
        closed_port = closed.port;
    }
    message("connect", "127.0.0.1:" + std::to_string(closed_port));
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    // Joined before phone_at_home is used, since that thread creates it.
    home.join();
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{"Your phone is not on this network: meeting it through your server…"});
    EXPECT_EQ(state->visit.peer_label, "your phone, through your server");
    ASSERT_TRUE(state->phone.route);
    EXPECT_EQ(state->phone.route->first, "your server");
    auto requests = relay.requests();
    // One request from the phone waiting at its home and one from the computer; each path must end
    // in its own id.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.path, "/v1/relay/" + request.id);
    ASSERT_TRUE(phone_at_home->wait_held("approve"));
    message("go");
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    phone_at_home->release();
    EXPECT_TRUE(phone_at_home->finish().failures.empty());
}

// When the fallback fails too, the owner should read the reason from the relay, not the earlier
// missing answer on the network.
TEST_F(PhoneRoutesTest, TheRelaysAnswerReplacesTheNoAnswer) {
    struct Case {
        RelayAnswer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {RelayAnswer::status(503, "Busy"), "rejected: the relay is busy"},
        {RelayAnswer::hang(), "rejected: the other device did not come to the relay in time"},
        {RelayAnswer::close(), "rejected: the relay closed the connection"},
    };
    remember_phone();
    // These waits bound the case where the relay hangs, which would otherwise hold up the test in
    // real time.
    state->phone.relay_fallback_wait = 200ms;
    state->phone.relay_dial.read_slack = 100ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A new relay for each case, so the count of requests below belongs to this case alone.
        RelayDouble relay;
        relay.script({c.answer});
        state->phone.relay_url = relay.address();
        // Without a remembered phone this command stops at the missing cable; with one and a
        // server it goes on to the relay.
        message("find-phone");
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
        EXPECT_EQ(new_toasts(), (std::vector<std::string>{"Your phone is not on this network: meeting it through "
                                                          "your server…",
                                                          "Could not connect: " + c.error}));
        // Exactly one request: the refusal is reported without a second try.
        ASSERT_EQ(relay.requests().size(), 1u);
        auto home_id = core::relay_home_id(phone_identity.public_key);
        // The relay sees the id as hex text, so it is decoded to its 16 bytes before the
        // comparison.
        EXPECT_EQ(array_from_hex<16>(relay.requests()[0].id), home_id);
        EXPECT_TRUE(relay.requests()[0].key_hash.empty());  // the computer never signs
    }
}

TEST_F(PhoneRoutesTest, ACodeIsRefusedForABadServerAndSilentlyWhileConnecting) {
    message("ready");
    message("code", "ftp://192.0.2.1:7780");
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"Enter your server as http://address:port, for example "
                                                     "http://192.0.2.10:7780."});
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);

    RelayDouble relay;
    relay.script({RelayAnswer::hang(), RelayAnswer::hang()});
    message("code", relay.address());
    ASSERT_TRUE(state->phone.connection_code);
    // A copy, so the later comparison would notice a code that was replaced in the meantime.
    auto first = state->phone.connection_code->text;
    auto generation = state->phone.link_generation;
    // The repeated command is ignored while the first code waits: generation and text stay, so the
    // code already on screen keeps working.
    message("code", relay.address());
    EXPECT_EQ(state->phone.link_generation, generation);
    EXPECT_EQ(state->phone.connection_code->text, first);
    EXPECT_TRUE(new_toasts().empty());
    // Ends the wait at the relay, which was told to hang and would not answer by itself.
    message("cancel");
}

TEST_F(PhoneRoutesTest, CancellingACodeEndsTheWaitAtTheRelayAndDropsTheLateFailure) {
    RelayDouble relay;
    relay.script({RelayAnswer::hang()});
    message("ready");
    // The spaces around the address and the slashes behind it must not reach the stored one.
    message("code", "  " + relay.address() + "// ");
    ASSERT_TRUE(state->phone.connection_code);
    EXPECT_EQ(state->phone.relay_url, relay.address());
    // The page sees what was pushed, so the state has to be sent before it is read back.
    push_state(*state);
    auto ui = ui_state();
    EXPECT_EQ(ui["code"]["text"], state->phone.connection_code->text);
    EXPECT_TRUE(ui["code"]["qr"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
    EXPECT_EQ(ui["peer"], "your phone, through your server");
    // Reading the shown text back proves that it carries what the phone needs: this computer's key
    // and the server to meet at.
    auto code = core::parse_connection_code(state->phone.connection_code->text);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->computer_key, state->phone.link_identity->public_key);
    EXPECT_EQ(code->server, relay.address());

    ASSERT_TRUE(relay.wait_for_requests(1));
    // The worker reports its waiting socket with an event; once that is handled, the cancel has a
    // socket to shut. The next test covers a cancel that comes earlier.
    ASSERT_TRUE(pump_until([&] { return state->phone.pairing_listener != nullptr; }));
    message("cancel");
    EXPECT_FALSE(state->phone.connection_code);
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    // The relay sees the connection close, so the worker is woken at once and does not sit out its
    // wait.
    ASSERT_TRUE(relay.wait_for_client_close(0));
    // The worker's failure arrives with the old generation and shows nothing.
    std::this_thread::sleep_for(100ms);
    handle_posted();
    EXPECT_TRUE(new_toasts().empty());
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
}

// Covers the gap between the worker opening its socket and the loop learning of it, when a cancel
// has nothing to shut yet.
TEST_F(PhoneRoutesTest, AWaitingSocketReportedAfterTheCancelIsShutDownAtOnce) {
    RelayDouble relay;
    relay.script({RelayAnswer::hang()});
    message("ready");
    message("code", relay.address());
    // The worker's report of its waiting socket is still on its way when the owner cancels.
    std::deque<UserEvent> held;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto reported = [&] {
        return std::ranges::any_of(held,
                                   [](const UserEvent& e) { return std::holds_alternative<event::RelayListener>(e); });
    };
    // Collects the events without handling them. pump_until would pass the report on to the state,
    // and the cancel would then find the socket.
    while (!reported() && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : posted()) held.push_back(std::move(e));
        std::this_thread::sleep_for(2ms);
    }
    // The loop also ends at its deadline, so this tells a report that arrived from one that never
    // did.
    ASSERT_TRUE(reported());
    message("cancel");
    // Delivered in their old order but after the cancel, so the report now belongs to an attempt
    // that is over.
    for (auto& e : held) on_user_event(*state, std::move(e), control);
    EXPECT_FALSE(state->phone.pairing_listener);
    // Not storing the late socket is not enough: it must be shut as well, or the connection to the
    // relay would stay open.
    ASSERT_TRUE(relay.wait_for_client_close(0));
}

TEST_F(PhoneRoutesTest, ACodeJoinedByTheSimulatedPhoneBecomesALiveSession) {
    RelayDouble relay;
    // A ping every 100 ms against a read timeout of 600 ms leaves room for several pings before
    // the link counts as dead.
    state->phone.session_settings.keep_alive = 100ms;
    state->phone.session_settings.live_read_timeout = 600ms;
    message("ready");
    message("sim-join");  // nothing on screen yet
    EXPECT_EQ(new_toasts(), std::vector<std::string>{
                                "The simulated phone could not use the code: rejected: not a Orva connection code"});
    auto server = relay.address();
    // Upper case in ASCII is 32 lower: 'h' is 104 and becomes 'H', 72. The stored address must
    // come out in lower case again.
    std::ranges::transform(server, server.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    message("code", server + "/");
    EXPECT_EQ(state->phone.relay_url, relay.address());
    // The computer has to be waiting at the relay before the simulated phone joins with the code.
    ASSERT_TRUE(relay.wait_for_requests(1));
    message("sim-join");
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.ask.has_value(); })) << ::testing::PrintToString(errors());
    EXPECT_EQ(state->visit.link_state, LinkState::Approving);
    // Both sides work out the comparison code for themselves; equal codes show that they share one
    // handshake.
    EXPECT_EQ(state->sim.screen.ask->code, state->visit.comparison_code);
    // The answer names the request by its id, then the choice after a bar.
    message("sim-approve", std::to_string(state->sim.screen.ask->id) + "|once");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Live && state->visit.wallet_ready; }))
        << link_text(*state) << ::testing::PrintToString(errors());
    EXPECT_FALSE(state->phone.connection_code);  // the session started: the code is gone
    EXPECT_FALSE(state->phone.pairing_listener);
    // Several read timeouts pass: the link lives on the pings the phone answers.
    auto until = std::chrono::steady_clock::now() + 1500ms;
    // Stops early if the link dies. Its result is not used, because the state is checked right
    // after.
    pump_until([&] { return state->visit.link_state != LinkState::Live || std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(state->visit.link_state, LinkState::Live);
    // One meeting for the whole session: the link did not survive by quietly meeting again.
    EXPECT_EQ(relay.meetings(), 1);
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
}

TEST_F(PhoneRoutesTest, TheRelayAddressIsStoredNormalisedAndAnythingElseIsUnknown) {
    message("ready");
    message("relay-url", "  HTTPS://Relay.Example.ORG:8443// ");
    // Scheme and host are lowered, the port is kept, and the spaces and trailing slashes are gone.
    EXPECT_EQ(state->phone.relay_url, "https://relay.example.org:8443");
    message("relay-url", "relay.example.org");
    // An address without a scheme is refused and leaves the stored one as it was.
    EXPECT_EQ(state->phone.relay_url, "https://relay.example.org:8443");
    EXPECT_EQ(errors().back(), "unknown UI command");
}

TEST_F(PhoneRoutesTest, TheSimulatedPhonesRelayHomeAndItsLeavingTheNetwork) {
    RelayDouble relay;
    message("ready");
    message("sim-home", relay.address());  // not running: nothing happens
    message("sim-join");                   // starts it (and refuses the missing code)
    // The failed join still started the phone, which the next command needs.
    ASSERT_TRUE(state->sim.phone);
    message("sim-home", relay.address());
    ASSERT_TRUE(relay.wait_for_requests(1));
    auto home = relay.requests()[0];
    // The phone proves that the home is its own with a key and a signature, where the computer
    // sends neither.
    EXPECT_FALSE(home.key_hash.empty());
    EXPECT_TRUE(home.signature_valid);
    // An empty address takes the home back, and the relay sees the waiting connection close.
    message("sim-home", "");
    EXPECT_TRUE(relay.wait_for_client_close(0));

    EXPECT_NE(core::service_port(*state->sim.phone->service), 0);
    message("sim-leave-network");
    // Port 0 means that the service no longer listens, while the simulated phone itself goes on
    // running.
    EXPECT_EQ(core::service_port(*state->sim.phone->service), 0);
}

}  // namespace
}  // namespace orva::desktop::test
