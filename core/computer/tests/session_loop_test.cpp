// ctest-labels: threads
#include "computer/session_loop.hpp"

#include <future>

#include <gtest/gtest.h>

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

SessionInput from_reader(WireMessage message) {
    return SessionInput(std::in_place_type<ReaderItem>, ReaderItem{std::move(message), 0});
}

// The input queue never runs dry here, so the loop never has a quiet wait: the keep-alive must
// still go out, as a phone streaming a large item for longer than its read timeout needs it.
TEST(SessionLoop, PingsWhileThePhoneKeepsSending) {
    auto [ours, theirs] = pipe_pair();
    auto computer = *new_link_identity();
    auto phone = *new_link_identity();
    auto accepted = std::async(std::launch::async, [&, theirs = std::move(theirs)]() mutable {
        return accept_link(Transport(std::move(theirs)), phone.private_key);
    });
    auto link = connect_link(Transport(std::move(ours)), computer.private_key);
    auto phone_link = accepted.get();
    ASSERT_TRUE(link);
    ASSERT_TRUE(phone_link);

    auto [input, input_receiver] = make_channel<SessionInput>();
    auto [event_sender, events] = make_channel<SessionEvent>();
    constexpr int kPieces = 20;
    input.send(from_reader(HelloPhone{}));
    for (int i = 0; i < kPieces; ++i) input.send(from_reader(ClassDone{1}));
    input.send(from_reader(Bye{0}));

    BrowserSessionSettings settings;
    settings.keep_alive = 0ms;
    // The shell wakes its loop from this hook: it must come after every event.
    auto wakes = std::make_shared<std::atomic<int>>(0);
    settings.on_event = [wakes] { wakes->fetch_add(1); };
    run_browser_session(BrowserSessionState{
        .input = std::move(input_receiver),
        .events = std::move(event_sender),
        .writer = std::move(link->writer),
        .in_flight = std::make_shared<std::atomic<std::uint64_t>>(0),
        .journal = new_shared_journal(),
        .transport = *transport_try_clone(link->transport),
        .settings = settings,
    });

    int pings = 0;
    while (auto frame = link_recv(phone_link->reader)) {
        auto message = decode_message(*frame);
        ASSERT_TRUE(message);
        pings += std::holds_alternative<Ping>(*message);
    }
    EXPECT_GE(pings, kPieces);

    int class_done = 0;
    int received = 0;
    std::optional<SessionEvent> last;
    SessionClock::time_point approval{};
    while (auto event = events.try_recv()) {
        ++received;
        if (auto* connected = std::get_if<session_event::Connected>(&*event)) approval = connected->arrived;
        if (auto* done = std::get_if<session_event::ClassDone>(&*event)) {
            ++class_done;
            EXPECT_NE(approval, SessionClock::time_point{});
            EXPECT_GE(done->arrived, approval);
        }
        last = std::move(*event);
    }
    EXPECT_EQ(class_done, kPieces);
    EXPECT_EQ(wakes->load(), received);
    ASSERT_TRUE(last);
    ASSERT_TRUE(std::holds_alternative<session_event::Ended>(*last));
}

}  // namespace
