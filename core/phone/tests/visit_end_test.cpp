/*
 * Checks how a session's result, together with the flag for an end made on the phone, becomes a
 * clean or dropped end, a change count and the text of the "ended" event. The expected events are
 * compared as whole strings, so field order and wording are part of what is tested.
 */
#include "phone/visit_end.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

TEST(VisitEnd, KindOfEnd) {
    SessionSummary summary;
    // 2^32 + 7 does not fit the 32-bit change count; its low half, 7, is what the first case
    // expects.
    summary.applied = (std::uint64_t{1} << 32) + 7;
    struct Case {
        const char* what;
        Result<SessionSummary> result;
        bool ended_on_phone;
        bool clean;
        std::uint32_t changes;
    };
    // The two link cases carry the same io error and differ only in the flag, which alone turns a
    // dropped end into a clean one.
    const Case cases[] = {
        {"the computer's Bye", summary, false, true, 7},
        {"ended on this phone", fail(CoreError::rejected("ended on this phone")), false, true, 0},
        {"guest time up", fail(CoreError::rejected("the guest session's time is up")), false, true, 0},
        {"link cut on the phone", fail(CoreError::io()), true, true, 0},
        {"link dropped", fail(CoreError::io()), false, false, 0},
        {"a handler's error", fail(CoreError::rejected("too many requests")), false, false, 0},
        {"malformed input", fail(CoreError::format()), false, false, 0},
    };
    for (const auto& c : cases) {
        auto end = classify_visit_end(c.result, c.ended_on_phone);
        EXPECT_EQ(end.clean, c.clean) << c.what;
        EXPECT_EQ(end.changes, c.changes) << c.what;
    }
}

TEST(VisitEnd, EndedEvents) {
    SessionSummary summary;
    summary.applied = 3;
    summary.crumbs = 1;
    summary.pushed = 12;
    EXPECT_EQ(ended_event_for(true, summary, false),
              R"({"type":"ended","local":true,"ok":true,"applied":3,"crumbs":1,"pushed":12})");
    // The flag decides the wording here: the error's own text does not appear in the event.
    EXPECT_EQ(ended_event_for(false, fail(CoreError::rejected("ended on this phone")), true),
              R"({"type":"ended","local":false,"ok":false,"reason":"disconnected on this phone"})");
    EXPECT_EQ(
        ended_event_for(false, fail(CoreError::rejected("too many attempts; new computers are refused for now")),
                        false),
        R"({"type":"ended","local":false,"ok":false,"reason":"rejected: too many attempts; new computers are refused for now"})");
    EXPECT_TRUE(is_lockout_refusal(CoreError::rejected("too many attempts; new computers are refused for now")));
    EXPECT_FALSE(is_lockout_refusal(CoreError::rejected("denied by owner")));
    EXPECT_FALSE(is_lockout_refusal(CoreError::format()));
}
