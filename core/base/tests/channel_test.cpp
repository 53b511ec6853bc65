// ctest-labels: threads
#include "base/channel.hpp"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

// Empty and closed are different errors: a receiver may try again after the first but not after
// the second. Moving the sender into a local of an inner block destroys it at the closing brace,
// which is how these tests drop one end of a channel.
TEST(Channel, DeliversInOrderThenReportsDisconnected) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv().error().error_number(), kChannelEmpty);
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    { auto gone = std::move(sender); }
    // Values queued before the last sender left are still delivered.
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.try_recv(), 2);
    EXPECT_EQ(receiver.recv().error().error_number(), kChannelClosed);
    EXPECT_EQ(receiver.try_recv().error().error_number(), kChannelClosed);
    // On a closed channel the timed receive reports closed, not a timeout.
    EXPECT_EQ(receiver.recv_for(1s).error().error_number(), kChannelClosed);
}

TEST(Channel, TimedReceiveTimesOutWhileASenderIsLeft) {
    auto [sender, receiver] = make_channel<int>();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_for(30ms).error().error_number(), kChannelTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    sender.send(5);
    // A zero wait still delivers a value that is already queued.
    EXPECT_EQ(receiver.recv_for(0ms), 5);
}

TEST(Channel, CopiedSendersKeepTheChannelOpen) {
    auto [sender, receiver] = make_channel<int>();
    Sender<int> copy = sender;
    Sender<int> assigned;
    EXPECT_FALSE(assigned.send(0));  // a sender of no channel
    assigned = copy;
    { auto gone = std::move(sender); }
    { auto gone = std::move(copy); }
    EXPECT_EQ(receiver.try_recv().error().error_number(), kChannelEmpty);
    EXPECT_TRUE(assigned.send(3));
    EXPECT_EQ(receiver.recv(), 3);
    // Assigning a sender of no channel lets go of the last real one, which closes the channel.
    assigned = Sender<int>();
    EXPECT_EQ(receiver.recv().error().error_number(), kChannelClosed);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderLeaves) {
    auto [sender, receiver] = make_channel<int>();
    auto waiting = std::async(std::launch::async, [&] { return receiver.recv(); });
    // Gives the other thread time to block in recv. If it starts later than that, it finds the
    // channel closed and the result is the same.
    std::this_thread::sleep_for(30ms);
    { auto gone = std::move(sender); }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error().error_number(), kChannelClosed);
}

TEST(Channel, SendFailsAndReleasesTheValueOnceReceiverIsGone) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    // The use counts show who still holds a value: a queued one is held here and in the channel,
    // so its count is 2 until the receiver goes.
    auto queued = std::make_shared<int>(1);
    auto refused = std::make_shared<int>(2);
    EXPECT_TRUE(sender.connected());
    EXPECT_TRUE(sender.send(queued));
    { auto gone = std::move(receiver); }
    // What was still queued went with the receiver.
    EXPECT_EQ(queued.use_count(), 1);
    EXPECT_FALSE(sender.connected());
    EXPECT_FALSE(sender.send(refused));
    EXPECT_EQ(refused.use_count(), 1);
}

TEST(Channel, ManyProducersLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender. The one kept here has to be dropped before the
        // receive loop, or recv would wait for ever once the threads are done.
        threads.emplace_back([t, s = sender] {
            for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
        });
    }
    { auto gone = std::move(sender); }
    // Starts below 0, as the first value of thread 0 is 0 and must count as greater.
    std::vector<int> last(kThreads, -1);
    long count = 0;
    while (auto value = receiver.recv()) {
        // The value carries its producer: 12345 / 5000 = 2, so it came from thread 2 as its item
        // 2345.
        int t = *value / kEach;
        EXPECT_GT(*value, last[t]);  // each producer's values stay in order
        last[t] = *value;
        ++count;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(count, kThreads * kEach);
}

TEST(Channel, MoveOnlyValues) {
    auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
    sender.send(std::make_unique<int>(7));
    // A unique_ptr cannot be copied, so this compiles only if values are moved all the way
    // through.
    auto value = receiver.recv();
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, 7);
}

}  // namespace
