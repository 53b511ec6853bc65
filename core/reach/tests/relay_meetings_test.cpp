// ctest-labels: threads
#include "reach/relay_meetings.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "base/text.hpp"
#include "reach/relay_signing.hpp"
#include "support/net.hpp"
#include "support/relay_double.hpp"

namespace orva::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RelayAnswer;
using test::RelayDouble;

// Runs the phone's relay home and relay join against a RelayDouble and checks what reaches the
// service. RecordingSink takes the service's place and stores sockets and reports under one mutex.
// Phone bundles that sink with keys, timers and the home cell: restart starts or retires a home,
// while start_relay_join makes a single attempt. Both work in the background, so the tests wait on
// the relay's request count or on the sink before they look at results. Timers and `accepting` are
// set before the start, which gathers the settings.
constexpr auto kWalletRefused = "rejected: the relay refused this Wallet (not allowed there, or the clock is off)";

/// The phone's service as the home and join see it: what they hand over and report.
class RecordingSink final : public RelayMeetingSink {
public:
    // `expected` is empty for a meeting at the home and holds the code's computer key for a join.
    struct HandOver {
        Socket socket;
        std::optional<PublicKey32> expected;
    };

    // Returning false leaves `socket` in the parameter, whose destruction drops the connection.
    // Returning true moves it into the list, where it stays until a test takes it.
    bool hand_over(Socket socket, std::optional<PublicKey32> expected_computer) override {
        std::lock_guard lock(mutex_);
        if (!accepting) return false;
        handed_.push_back({std::move(socket), expected_computer});
        return true;
    }
    bool stopping() const override { return stop.load(); }
    void home_ended(const CoreError& error) override { note("home_ended " + error.display()); }
    void join_dialing() override { note("join_dialing"); }
    void join_failed(const CoreError& error) override { note("join_failed " + error.display()); }

    // Gives out a copy, so a caller can loop over or compare it while background threads add
    // further notes.
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    /// Waits for the `n`th hand-over (counting from 1) and takes it.
    std::optional<HandOver> take(std::size_t n, std::chrono::milliseconds limit = 10s) {
        // Polls every 5 ms. `n` must be at least 1, as zero would pass the size check and wrap the
        // index.
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                // The socket is moved out but its slot stays, so numbering holds: after take(1)
                // the next meeting is still take(2). A second take of the same number would get a
                // moved-from entry.
                if (handed_.size() >= n) return std::move(handed_[n - 1]);
            }
            // Sleeps outside the locked block; holding the mutex here would keep hand_over from
            // adding the entry being waited for.
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    bool wait_for_note(std::string_view text, std::chrono::milliseconds limit = 10s) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // notes() locks and copies on each pass, so the mutex is free during the comparison
            // and the sleep. The text must match a whole line, prefix included.
            for (const auto& line : notes())
                if (line == text) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Atomic because a test sets it while the home is running and may be asking stopping().
    std::atomic<bool> stop{false};
    // A plain bool, so a test changes it before the home starts.
    bool accepting = true;

private:
    // Takes the mutex itself. It must not be called from a block that already holds it, such as
    // the body of hand_over, because std::mutex is not recursive.
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> notes_;
    std::vector<HandOver> handed_;
};

// The home waits 30 s so that an idle request does not run out during a test. A join gives up
// after 300 ms plus 200 ms slack, and the 400 ms retry pause is long enough to be measured.
RelayMeetingTimers quick_timers() {
    RelayMeetingTimers timers;
    timers.home_wait = 30s;
    timers.join_wait = 300ms;
    timers.retry_pause = 400ms;
    timers.pause_step = 50ms;
    timers.dial.connect_limit = 2s;
    timers.dial.read_slack = 200ms;
    return timers;
}

// Tests declare the RelayDouble before the Phone, so the Phone is destroyed first and retires its
// home while the relay still stands.
struct Phone {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<RelayHomeCell> cell = std::make_shared<RelayHomeCell>();
    Ed25519SigningKey account = Ed25519SigningKey::generate();
    PublicKey32 link_key = [] {
        PublicKey32 key;
        random_bytes(key);
        return key;
    }();
    RelayMeetingTimers timers = quick_timers();

    RelayHomeStart home() const { return {sink, account, link_key, timers}; }
    // Collects the start values anew on each call, so timers changed beforehand count, while sink,
    // cell and keys stay the same.
    void restart(std::optional<std::string_view> address) { restart_relay_home(cell, address, home()); }
    // The signed form of the path, with the account's key hash in front. The id at its end comes
    // from the link key, and it is the part shared with a computer's unsigned request.
    std::string home_path() const {
        return "/v1/a/" + relay_key_hash(account.public_key) + "/relay/" + relay_id_hex(relay_home_id(link_key));
    }
    // The body runs before the members are destroyed, so the home is retired while the sink and
    // cell are still held here.
    ~Phone() { restart(std::nullopt); }
};

/// A computer that remembers the phone, coming to its home.
Result<Socket> computer_at_home(const RelayDouble& relay, const Phone& phone) {
    // No signing key is passed, so the time of 0 goes unused. The id derived from the phone's link
    // key is what joins the two requests.
    return meet_at_relay(relay.address(), relay_home_id(phone.link_key), nullptr, 0, 10s);
}

// Counts a reset (-1) as an end as well as an orderly close (0), since a cut connection can show
// either. Silence until the limit gives false, and so does a data byte, which is consumed.
bool reads_end(const Socket& socket, std::chrono::milliseconds limit = 3s) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::recv(socket.fd(), &byte, 1, 0) <= 0;
}

TEST(RelayHome, WithoutAUsableAddressNothingStarts) {
    RelayDouble relay;
    Phone phone;
    for (std::optional<std::string_view> address :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
          std::optional<std::string_view>{"relay.example"}, std::optional<std::string_view>{"http://127.0.0.1"}}) {
        phone.restart(address);
    }
    // The generation counts restarts rather than running homes: four calls leave it at 4 though no
    // request goes out.
    EXPECT_EQ(phone.cell->generation.load(), 4u);
    EXPECT_FALSE(relay.wait_for_requests(1, 300ms));
}

TEST(RelayHome, AComputerMeetsTheHomeAndTheNextWaitStartsAtOnce) {
    RelayDouble relay;
    Phone phone;
    phone.timers.retry_pause = 60s;  // a pause here would be seen
    phone.restart(relay.address());
    // With the home's request in first, index 0 is the home's and index 1 the computer's.
    ASSERT_TRUE(relay.wait_for_requests(1));
    auto first = relay.requests()[0];
    EXPECT_EQ(first.path, phone.home_path());
    EXPECT_TRUE(first.signature_valid);

    auto computer = computer_at_home(relay, phone);
    ASSERT_TRUE(computer.has_value()) << computer.error().debug();
    auto handed = phone.sink->take(1);
    ASSERT_TRUE(handed.has_value());
    EXPECT_FALSE(handed->expected.has_value());
    ASSERT_TRUE(test::send_text(computer->fd(), "hello phone"));
    EXPECT_EQ(test::read_exactly(handed->socket.fd(), 11, 5), "hello phone");

    EXPECT_TRUE(relay.wait_for_requests(3, 2s));  // the computer's, then the home's next
    EXPECT_EQ(relay.requests()[2].path, phone.home_path());
}

TEST(RelayHome, ARelayThatRefusesTheWalletEndsTheHomeWithOneReport) {
    for (int status : {401, 403}) {
        RelayDouble relay;
        // One answer is scripted, so a retry would not be refused again but would still count as a
        // second request.
        relay.script({RelayAnswer::status(status)});
        Phone phone;
        phone.restart(relay.address());
        ASSERT_TRUE(phone.sink->wait_for_note(std::string("home_ended ") + kWalletRefused)) << status;
        EXPECT_FALSE(relay.wait_for_requests(2, 1s)) << status;  // well past the pause: no retry
        EXPECT_EQ(phone.sink->notes().size(), 1u);
    }
}

TEST(RelayHome, OtherFailuresAreRetriedAfterThePause) {
    RelayDouble relay;
    // Three different failures, then an unscripted fourth request that simply waits. Four arrivals
    // therefore span three pauses.
    relay.script({RelayAnswer::status(503, "Busy"), RelayAnswer::close(), RelayAnswer::status(408)});
    Phone phone;
    phone.restart(relay.address());
    std::vector<Clock::time_point> arrivals;
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(relay.wait_for_requests(n, 5s)) << n;
        arrivals.push_back(Clock::now());
    }
    // Arrivals are stamped when the wait returns, not when the request lands, so a gap can measure
    // slightly short; hence 350 ms against a pause of 400 ms.
    for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 350ms) << i;
    EXPECT_TRUE(phone.sink->notes().empty());
}

TEST(RelayHome, ARestartRetiresTheOldHomeAndCutsWhatItMet) {
    RelayDouble relay;
    Phone phone;
    phone.restart(relay.address());
    auto first_computer = computer_at_home(relay, phone);
    ASSERT_TRUE(first_computer.has_value());
    auto second_computer = computer_at_home(relay, phone);
    ASSERT_TRUE(second_computer.has_value());
    // Both phone-side sockets stay held here to the end of the test, so the ends seen below come
    // from the restart and not from a handle going out of scope.
    auto first = phone.sink->take(1);
    auto second = phone.sink->take(2);
    ASSERT_TRUE(first && second);
    // Each meeting uses two requests, in whichever order they come: 0 and 1, then 2 and 3. Index 4
    // is thus the home's open wait, and the new home's request is index 5.
    ASSERT_TRUE(relay.wait_for_requests(5));  // the home waits again

    phone.restart(relay.address());
    // Both connections met through the old home are cut, and so is its waiting request.
    EXPECT_TRUE(reads_end(*first_computer));
    EXPECT_TRUE(reads_end(*second_computer));
    EXPECT_TRUE(relay.wait_for_client_close(4));
    // The new home waits in its place.
    ASSERT_TRUE(relay.wait_for_requests(6));
    EXPECT_EQ(relay.requests()[5].path, phone.home_path());
    auto third_computer = computer_at_home(relay, phone);
    ASSERT_TRUE(third_computer.has_value());
    EXPECT_TRUE(phone.sink->take(3).has_value());
}

TEST(RelayHome, ARestartJustAfterARequestWasSentStillRetiresIt) {
    RelayDouble relay;
    Phone phone;
    std::atomic<int> requests{0};
    auto cell = phone.cell;
    auto start = phone.home();
    // The restart comes after the request is out but before its handle is kept.
    phone.timers.after_home_request = [&requests, cell, start] {
        // Restarts on the first call alone, with no address, so no new home follows. A count that
        // stays at 1 shows that the retired thread sent nothing more.
        if (requests++ == 0) restart_relay_home(cell, std::nullopt, start);
    };
    phone.restart(relay.address());
    ASSERT_TRUE(relay.wait_for_requests(1));
    // The old thread leaves at once and closes its request instead of holding the home id.
    EXPECT_TRUE(relay.wait_for_client_close(0, 2s));
    // 600 ms outlasts the 400 ms retry pause, so a retry would have shown up.
    EXPECT_FALSE(relay.wait_for_requests(2, 600ms));
    EXPECT_EQ(requests.load(), 1);
}

TEST(RelayHome, AStoppingServiceEndsTheHome) {
    RelayDouble relay;
    // The 503 sends the home into its retry pause, and the stop falls within it. The 1 s watch
    // below outlasts that pause.
    relay.script({RelayAnswer::status(503)});
    Phone phone;
    phone.restart(relay.address());
    ASSERT_TRUE(relay.wait_for_requests(1));
    phone.sink->stop = true;
    EXPECT_FALSE(relay.wait_for_requests(2, 1s));
}

TEST(RelayHome, AMeetingTheServiceNoLongerTakesIsClosed) {
    RelayDouble relay;
    Phone phone;
    phone.sink->accepting = false;
    phone.restart(relay.address());
    auto computer = computer_at_home(relay, phone);
    ASSERT_TRUE(computer.has_value());
    // The relay has already joined the computer by then, so the end of the stream is its sole sign
    // of the refusal.
    EXPECT_TRUE(reads_end(*computer));
}

// The fixed time is expected back as text in the x-orva-time header.
RelayJoinStart join_for(const Phone& phone, const RelayDouble& relay, const RelayId& meeting, const PublicKey32& key) {
    return {phone.sink, phone.account, relay.address(), key, meeting, 1'700'000'123, phone.timers};
}

TEST(RelayJoin, TheCodesComputerIsMetAndHandedOverWithItsKey) {
    RelayDouble relay;
    Phone phone;
    RelayId meeting;
    meeting.fill(0x3c);
    PublicKey32 computer_key;
    computer_key.fill(0x44);
    // Runs on its own thread because the call blocks until the join arrives.
    auto computer = std::async(std::launch::async,
                               [&] { return meet_at_relay(relay.address(), meeting, nullptr, 0, 10s); });
    // Makes the computer's request index 0, so that the join's is index 1 below.
    ASSERT_TRUE(relay.wait_for_requests(1));
    start_relay_join(join_for(phone, relay, meeting, computer_key));
    auto handed = phone.sink->take(1);
    ASSERT_TRUE(handed.has_value());
    ASSERT_TRUE(handed->expected.has_value());
    EXPECT_EQ(*handed->expected, computer_key);
    auto joined = computer.get();
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(test::send_text(joined->fd(), "hi"));
    EXPECT_EQ(test::read_exactly(handed->socket.fd(), 2, 5), "hi");

    // Success adds no note of its own; the hand-over is the report.
    EXPECT_EQ(phone.sink->notes(), std::vector<std::string>{"join_dialing"});
    auto request = relay.requests()[1];
    EXPECT_TRUE(request.signature_valid);
    EXPECT_EQ(request.id, relay_id_hex(meeting));
    EXPECT_EQ(request.header("x-orva-time"), "1700000123");
}

TEST(RelayJoin, FailuresAreReportedOnceWithTheirReason) {
    struct Case {
        RelayAnswer answer;
        const char* note;
    };
    // The hang is the slowest case: 300 ms of wait plus 200 ms of slack ends it after about 500
    // ms, well under the 2 s bound.
    const Case cases[] = {
        {RelayAnswer::hang(), "join_failed rejected: the other device did not come to the relay in time"},
        {RelayAnswer::status(409, "Conflict"), "join_failed rejected: this code is already in use"},
        {RelayAnswer::status(403),
         "join_failed rejected: the relay refused this Wallet (not allowed there, or the "
         "clock is off)"},
    };
    for (const auto& c : cases) {
        RelayDouble relay;
        relay.script({c.answer});
        Phone phone;
        auto started = Clock::now();
        start_relay_join(join_for(phone, relay, RelayId{}, PublicKey32{}));
        ASSERT_TRUE(phone.sink->wait_for_note(c.note)) << c.note;
        // At most the wait plus its slack (and some scheduling).
        EXPECT_LT(Clock::now() - started, 2s) << c.note;
        // Comparing the whole list also shows that a join, unlike a home, does not dial again
        // after a 409 or a timeout.
        EXPECT_EQ(phone.sink->notes(), (std::vector<std::string>{"join_dialing", c.note}));
        EXPECT_FALSE(phone.sink->take(1, 50ms).has_value());
    }
}

}  // namespace
}  // namespace orva::core
