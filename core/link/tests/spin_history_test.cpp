#include "link/spin_history.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace orva::core;

namespace {

// Plays a history: 'A' a spin answered, 'R' a spin that ran out, '?' a wait asking whether it may
// spin (its answer is appended: 's' spin, 'z' sleep). A '?' answered 'z' records nothing.
std::string play(const std::string& script) {
    SpinHistory history;
    std::string answers;
    for (char step : script) {
        if (step == '?') answers += history.may_spin() ? 's' : 'z';
        if (step == 'A') history.record(true);
        if (step == 'R') history.record(false);
    }
    return answers;
}

TEST(SpinHistory, SpinsThatRunOutInARowSendMoreWaitsToSleep) {
    struct Case {
        const char* script;
        const char* answers;
    };
    const std::vector<Case> cases = {
        {"????", "ssss"},                // a fresh history spins
        {"A???", "sss"},                 // answered spins change nothing
        {"R???", "zss"},                 // one run out: one sleep
        {"R?" "?R" "????", "zs" "zzss"},  // two in a row: then two
        {"R??R???R?????", "zszzszzzzs"},  // 1, 2, 4
        {"R??R???A?R??", "zszzsszs"},     // an answered spin starts again from one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(play(c.script), c.answers);
    }
}

TEST(SpinHistory, TheSleepsStopGrowingAtSixtyFour) {
    SpinHistory history;
    for (int round = 0; round < 10; ++round) {
        history.record(false);
        int sleeps = 0;
        while (!history.may_spin()) ++sleeps;
        EXPECT_EQ(sleeps, std::min(1 << round, 64)) << "round " << round;
    }
}

}  // namespace
