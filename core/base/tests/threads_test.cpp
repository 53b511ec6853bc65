#include "base/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <vector>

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

// Every index is covered by exactly one run, the runs are consecutive, and the failure of the
// lowest failing run comes back whichever thread finished first.
TEST(Threads, RunInPartsCoversEveryIndexOnceAndReportsTheLowestFailure) {
    struct Case {
        std::size_t count, per_part, max_parts, runs;
    } cases[] = {{0, 4, 4, 1}, {3, 4, 4, 1}, {8, 4, 4, 2}, {18, 4, 4, 4}, {1000, 1, 3, 3}};
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<std::size_t> runs{0};
        auto done = run_in_parts(c.count, c.per_part, c.max_parts, [&](std::size_t begin, std::size_t end) -> Status {
            runs.fetch_add(1);
            for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
            return {};
        });
        EXPECT_TRUE(done);
        EXPECT_EQ(runs.load(), c.runs) << c.count;
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << c.count << " at " << i;
    }
    auto failed = run_in_parts(1000, 1, 4, [](std::size_t begin, std::size_t end) -> Status {
        if (begin <= 900 && 900 < end) return fail(CoreError::rejected("late run"));
        if (begin <= 300 && 300 < end) return fail(CoreError::rejected("early run"));
        return {};
    });
    EXPECT_EQ(failed.error(), CoreError::rejected("early run"));
}
