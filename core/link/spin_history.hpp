// When a reader may wait for bytes awake instead of sleeping. Waiting awake saves a sleeping
// thread's wake-up, but only while the answer comes within the wait; on a machine with no free
// CPU it mostly does not, and the waiting thread then only takes CPU from the one that is to
// answer. So after a spin that runs out, the next waits sleep at once: one of them, then two,
// four, up to 64 after each spin in a row that runs out; a spin that is answered starts again.
#pragma once

#include <atomic>

namespace orva::core {

class SpinHistory {
public:
    /// Whether this wait may spin; a wait that may not counts as one of those to sleep at once.
    bool may_spin();
    /// How a spin this history allowed ended: answered in time, or run out.
    void record(bool answered);

private:
    static constexpr int kMostSleeps = 64;
    // Threads share one history: the counts are a rough guide, so a lost update does no harm.
    std::atomic<int> sleeps_left_{0};
    std::atomic<int> next_sleeps_{1};
};

}  // namespace orva::core
