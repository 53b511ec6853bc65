// ctest-labels: threads
#include "reach/relay_request.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/text.hpp"
#include "reach/relay_signing.hpp"
#include "support/net.hpp"
#include "support/relay_double.hpp"

namespace orva::core {
namespace {

using namespace std::chrono_literals;
using test::RelayAnswer;
using test::RelayDouble;

// Checks the client's side of a relay meeting: the request head, the reading of the answer, and
// the socket that is left for the two partners. open_relay_request returns once the request is
// out, and await_relay_partner then reads the answer on that socket; meet_at_relay covers both in
// one blocking call. A test with two sides therefore runs the first on another thread or uses the
// split pair. RelayDouble joins requests with equal ids or gives scripted answers in turn, and
// records what it received. The fixed time lets signed headers be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000;

// A repeated byte makes the id easy to spot in a path: meeting(0xab) appears there as "ab" sixteen
// times.
RelayId meeting(std::uint8_t fill) {
    RelayId id;
    id.fill(fill);
    return id;
}

// A fixed seed gives the same key pair on every call, so paths and signatures can be worked out
// again by the test.
Ed25519SigningKey account() {
    std::array<std::uint8_t, 32> seed;
    seed.fill(9);
    return Ed25519SigningKey::from_seed(Key32(seed));
}

/// Short waits for tests: a missing partner is noticed within half a second.
RelayDialSettings quick() {
    RelayDialSettings settings;
    settings.connect_limit = 2000ms;
    // Added on top of the wait a caller passes: with a wait of 100 ms, the answer is given up on
    // after 400 ms.
    settings.read_slack = 300ms;
    return settings;
}

std::string received(const Socket& socket, std::size_t count) { return test::read_exactly(socket.fd(), count, 10); }

TEST(RelayReadLimit, TheWaitPlusSlackUpToTenMinutes) {
    struct Case {
        std::chrono::milliseconds wait, expected;
    };
    // The cap is on the wait, before the slack is added. So 600 s gives 605 s, 601 s is first cut
    // to 600 s and gives 605 s too, and a wait of zero still leaves the 5 s of slack.
    const Case cases[] = {{60s, 65s}, {600s, 605s}, {601s, 605s}, {3600s, 605s}, {0s, 5s}};
    for (const auto& c : cases) EXPECT_EQ(relay_read_limit(c.wait, 5s), c.expected) << c.wait.count();
}

TEST(RelayRequestHead, PlainAndSignedForms) {
    RelayAddress plain{"Relay.Example", 8080, false};
    // Without a key the nonce argument is ignored and the path has no account part. The host keeps
    // its capitals as given.
    EXPECT_EQ(relay_request_head(plain, meeting(0xab), nullptr, kNow, "unused"),
              "GET /v1/relay/abababababababababababababababab HTTP/1.1\r\n"
              "Host: Relay.Example:8080\r\nUpgrade: orva-relay\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n");

    auto key = account();
    // No port is given, so the Host line must show the https default, 443.
    RelayAddress https = *parse_relay_address("https://relay.example");
    std::string head = relay_request_head(https, meeting(1), &key, kNow, "00112233445566778899aabbccddeeff");
    std::string path = "/v1/a/" + relay_key_hash(key.public_key) + "/relay/01010101010101010101010101010101";
    std::string expected = "GET " + path + " HTTP/1.1\r\n";
    // Ed25519 signatures are deterministic, so signing the same path, time and nonce again yields
    // the exact header values. They come before Host, in the order the signer returns them.
    for (const auto& header : sign_relay_request(key, "GET", path, {}, kNow, "00112233445566778899aabbccddeeff"))
        expected += std::string(header.name) + ": " + header.value + "\r\n";
    expected += "Host: relay.example:443\r\nUpgrade: orva-relay\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(head, expected);
}

TEST(RelayRendezvous, TwoRequestsForOneIdJoinAndCarryBytes) {
    RelayDouble relay;
    // Blocks until a partner comes, hence the second thread.
    auto first = std::async(std::launch::async,
                            [&] { return meet_at_relay(relay.address(), meeting(3), nullptr, kNow, 10s, quick()); });
    // Ensures that the first side is already waiting, so the second call meets it instead of
    // racing it.
    ASSERT_TRUE(relay.wait_for_requests(1));
    auto second = meet_at_relay(relay.address(), meeting(3), nullptr, kNow, 10s, quick());
    auto joined = first.get();
    ASSERT_TRUE(joined.has_value()) << joined.error().debug();
    ASSERT_TRUE(second.has_value()) << second.error().debug();
    ASSERT_TRUE(test::send_text(second->fd(), "ping"));
    EXPECT_EQ(received(*joined, 4), "ping");
    ASSERT_TRUE(test::send_text(joined->fd(), "pong!"));
    EXPECT_EQ(received(*second, 5), "pong!");

    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/v1/relay/03030303030303030303030303030303");
        EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(relay.port()));
        EXPECT_EQ(request.header("upgrade"), "orva-relay");
        EXPECT_EQ(request.header("x-orva-sig"), "");
    }
    // Two requests make one meeting, not one each.
    EXPECT_EQ(relay.meetings(), 1);
}

TEST(RelayRendezvous, ThePartnersFirstBytesStayUnreadAfterTheHead) {
    RelayDouble relay;
    // Returns with the request sent but unanswered, which lets the partner come to the relay from
    // this same thread.
    auto waiting = open_relay_request(relay.address(), meeting(4), nullptr, kNow, quick());
    ASSERT_TRUE(waiting.has_value());
    ASSERT_TRUE(relay.wait_for_requests(1));
    auto partner = meet_at_relay(relay.address(), meeting(4), nullptr, kNow, 10s, quick());
    ASSERT_TRUE(partner.has_value());
    ASSERT_TRUE(test::send_text(partner->fd(), "NOISE-MESSAGE-1"));
    // Let the relay's answer and the partner's bytes both arrive before the answer is read.
    const std::size_t head = std::string(
                                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: orva-relay\r\n"
                                 "Connection: Upgrade\r\n\r\n")
                                 .size();
    // FIONREAD reports how many bytes are waiting without taking them. Were the answer read
    // earlier, the partner's bytes might not have arrived and the test would pass without proving
    // anything.
    ASSERT_TRUE(test::eventually([&] {
        // Starts at zero so that a failed ioctl counts as nothing pending and the wait goes on.
        int pending = 0;
        ::ioctl(waiting->fd(), FIONREAD, &pending);
        // 15 is the length of NOISE-MESSAGE-1.
        return static_cast<std::size_t>(pending) >= head + 15;
    }));
    // The read must stop right after the blank line. Bytes taken beyond it would be missing from
    // the socket when the partner's first message is read next.
    ASSERT_TRUE(await_relay_partner(*waiting, 10s, quick()).has_value());
    EXPECT_EQ(received(*waiting, 15), "NOISE-MESSAGE-1");
}

TEST(RelayRendezvous, SignedRequestsCarryAVerifiableSignatureAndFreshNonces) {
    RelayDouble relay;
    relay.script({RelayAnswer::status(503, "Busy"), RelayAnswer::status(503, "Busy")});
    auto key = account();
    for (int i = 0; i < 2; ++i) {
        // Key, id and time are the same in both rounds, so the nonce is what makes the two
        // signatures differ.
        auto result = meet_at_relay(relay.address(), meeting(5), &key, kNow, 10s, quick());
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is_rejected("the relay is busy"));
    }
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/v1/a/" + relay_key_hash(key.public_key) + "/relay/05050505050505050505050505050505");
        EXPECT_TRUE(request.signature_valid);
        EXPECT_EQ(request.header("x-orva-key"), hex_lower(key.public_key));
        EXPECT_EQ(request.header("x-orva-time"), std::to_string(kNow));
        EXPECT_EQ(request.header("x-orva-nonce").size(), 32u);
        // Stops the test here if headers are missing, since the checks below index the first four
        // directly.
        ASSERT_GE(request.headers.size(), 4u);
        EXPECT_EQ(request.headers[0].first, "x-orva-key");
        EXPECT_EQ(request.headers[1].first, "x-orva-time");
        EXPECT_EQ(request.headers[2].first, "x-orva-nonce");
        EXPECT_EQ(request.headers[3].first, "x-orva-sig");
    }
    EXPECT_NE(requests[0].header("x-orva-nonce"), requests[1].header("x-orva-nonce"));
    EXPECT_NE(requests[0].header("x-orva-sig"), requests[1].header("x-orva-sig"));
}

TEST(RelayRendezvous, AnswersOtherThanAJoinAreTheirRefusals) {
    constexpr auto wallet =
        CoreError::rejected("the relay refused this Wallet (not allowed there, or the clock is off)");
    constexpr auto late = CoreError::rejected("the other device did not come to the relay in time");
    constexpr auto refused = CoreError::rejected("the relay refused the connection");
    struct Case {
        const char* what;
        RelayAnswer answer;
        std::optional<CoreError> error;  // none: joined
    };
    // Fills the head to exactly 4096 bytes: the start with its trailing space is 13 bytes and the
    // two line ends are 4, which leaves 4079 for the reason. One more x in the later case makes
    // 4097.
    const std::string filler(4096 - std::string("HTTP/1.1 101 \r\n\r\n").size(), 'x');
    // A join needs status 101 followed by a space: "101 " with an empty reason passes, while a
    // bare "101" does not. The HTTP version is not compared. An overlong head is a format error,
    // not a refusal, and the endless one sends 5013 bytes so that size ends it rather than time.
    const Case cases[] = {
        {"401", RelayAnswer::status(401, "Unauthorized"), wallet},
        {"403", RelayAnswer::status(403, "Forbidden"), wallet},
        {"408", RelayAnswer::status(408, "Request Timeout"), late},
        {"409", RelayAnswer::status(409, "Conflict"), CoreError::rejected("this code is already in use")},
        {"503", RelayAnswer::status(503, "Service Unavailable"), CoreError::rejected("the relay is busy")},
        {"404", RelayAnswer::status(404, "Not Found"), refused},
        {"200", RelayAnswer::status(200, "OK"), refused},
        {"closed", RelayAnswer::close(), CoreError::rejected("the relay closed the connection")},
        {"no answer", RelayAnswer::hang(), late},
        {"101 with a reason", RelayAnswer::raw("HTTP/1.1 101 Switching Protocols\r\n\r\n"), std::nullopt},
        {"101 and an empty reason", RelayAnswer::raw("HTTP/1.1 101 \r\nUpgrade: orva-relay\r\n\r\n"), std::nullopt},
        {"any version", RelayAnswer::raw("HTTP/1.0 101 Go\r\n\r\n"), std::nullopt},
        {"101 without a reason, then headers", RelayAnswer::raw("HTTP/1.1 101\r\nUpgrade: orva-relay\r\n\r\n"),
         refused},
        {"101 alone", RelayAnswer::raw("HTTP/1.1 101\r\n\r\n"), refused},
        {"four digits", RelayAnswer::raw("HTTP/1.1 1010 Go\r\n\r\n"), refused},
        {"no space", RelayAnswer::raw("HTTP/1.1-101\r\n\r\n"), refused},
        {"not UTF-8", RelayAnswer::raw("HTTP/1.1 101 \xff\r\n\r\n"), refused},
        {"a head of exactly 4096 bytes", RelayAnswer::raw("HTTP/1.1 101 " + filler + "\r\n\r\n"), std::nullopt},
        {"a head of 4097 bytes", RelayAnswer::raw("HTTP/1.1 101 x" + filler + "\r\n\r\n"), CoreError::format()},
        {"a head that never ends", RelayAnswer::raw("HTTP/1.1 101 " + std::string(5000, 'y')), CoreError::format()},
    };
    for (const auto& c : cases) {
        // A new relay for each case, so its script holds one answer and the request is index 0.
        RelayDouble relay;
        relay.script({c.answer});
        // The hang runs this out, giving up after 100 ms plus 300 ms of slack.
        auto result = meet_at_relay(relay.address(), meeting(6), nullptr, kNow, 100ms, quick());
        if (!c.error) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a joined result.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().debug();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), *c.error) << c.what;
        // The socket is closed with the error: a relay that still holds the request sees it go.
        if (c.answer.kind == RelayAnswer::Kind::Hang || c.answer.kind == RelayAnswer::Kind::Raw) {
            EXPECT_TRUE(relay.wait_for_client_close(0, 5s)) << c.what;
        }
    }
}

TEST(RelayRendezvous, AJoinedSocketHasNoTimeLimitsLeft) {
    RelayDouble relay;
    // This head alone counts as a join; no second request is needed.
    relay.script({RelayAnswer::raw("HTTP/1.1 101 Switching Protocols\r\n\r\n")});
    auto joined = meet_at_relay(relay.address(), meeting(7), nullptr, kNow, 100ms, quick());
    ASSERT_TRUE(joined.has_value());
    // Starts at one second rather than zero, so that a getsockopt call that fails leaves a value
    // the checks below reject.
    timeval read_limit{1, 0}, write_limit{1, 0};
    socklen_t length = sizeof read_limit;
    ::getsockopt(joined->fd(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, &length);
    ::getsockopt(joined->fd(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, &length);
    // For these options a zero timeval means no limit. Neither field is negative, so a sum of zero
    // means both are zero.
    EXPECT_EQ(read_limit.tv_sec + read_limit.tv_usec, 0);
    EXPECT_EQ(write_limit.tv_sec + write_limit.tv_usec, 0);
}

TEST(RelayRendezvous, AddressesThatCannotBeUsed) {
    // Borrowed from a relay that is gone by the end of the block, so the port was valid a moment
    // ago but has no listener now.
    std::uint16_t closed_port;
    {
        RelayDouble gone;
        closed_port = gone.port();
    }
    // Fails on the scheme, before a connection is tried, and so has an error of its own.
    auto bad = open_relay_request("ftp://relay.example:1", meeting(8), nullptr, kNow, quick());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is_rejected("not a relay address"));
    // The address is well formed this time, so the failure comes from connecting. Loopback refuses
    // a closed port at once, without using up the 2 s connect limit.
    auto unreachable = open_relay_request("http://127.0.0.1:" + std::to_string(closed_port), meeting(8), nullptr, kNow,
                                          quick());
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().is_rejected("the relay could not be reached"));
}

}  // namespace
}  // namespace orva::core
