/*
 * Keeps two counters: the sleeps still owed, which `may_spin` pays off one wait at a time, and the
 * size of the next debt, which `record` sets.
 */
#include "link/spin_history.hpp"

#include <algorithm>

namespace orva::core {

bool SpinHistory::may_spin() {
    int left = sleeps_left_.load(std::memory_order_relaxed);
    if (left <= 0) return true;
    sleeps_left_.store(left - 1, std::memory_order_relaxed);
    return false;
}

void SpinHistory::record(bool answered) {
    if (answered) {
        next_sleeps_.store(1, std::memory_order_relaxed);
        return;
    }
    int sleeps = next_sleeps_.load(std::memory_order_relaxed);
    sleeps_left_.store(sleeps, std::memory_order_relaxed);
    // Doubled for the next failure only: 32 becomes 64, and 64 stays.
    next_sleeps_.store(std::min(sleeps * 2, kMostSleeps), std::memory_order_relaxed);
}

}  // namespace orva::core
