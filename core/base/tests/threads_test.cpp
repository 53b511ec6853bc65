#include "base/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

using namespace orva::core;

TEST(Threads, StartRunsTheBody) {
    std::atomic<int> ran{0};
    auto thread = start_thread([&] { ran = 1; });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(ran, 1);

    std::promise<int> done;
    auto result = done.get_future();
    ASSERT_TRUE(start_detached([&done] { done.set_value(7); }));
    EXPECT_EQ(result.get(), 7);
}

// A system that will not start a thread gives `Io` with its errno, never an exception.
TEST(Threads, ARefusedThreadIsAnIoError) {
    EXPECT_EXIT(
        {
            // Every new thread now asks for a stack no system can map.
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
            pthread_setattr_default_np(&huge);
            bool ran = false;
            auto thread = start_thread([&] { ran = true; });
            auto detached = start_detached([] {});
            bool ok = !thread && thread.error().is_io() && thread.error().error_number() != 0 && !detached &&
                      detached.error().is_io() && !ran;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
