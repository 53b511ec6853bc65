/*
 * Checks the statistics record in two ways: its byte form, parsed and encoded again, and the
 * counters that admissions, session ends and interruptions change in memory. The raw records are
 * built by hand, so the parser is tested against a fixed layout and not only against encode_stats.
 * Several cases rest on one rule: a record may not hold more ended sessions than sessions.
 */
#include "phone/phone_stats.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"

using namespace orva::core;

namespace {

// Magic (5), four counters (16), the open flag and the pair count make 23 bytes, and each pair
// adds 8. The count and the pairs really written are separate arguments so that a test can make
// them disagree.
Bytes record(std::uint32_t sessions, std::uint32_t clean, std::uint32_t dropped, std::uint32_t interrupted,
             std::uint8_t open, std::uint8_t pairs, std::size_t pairs_written) {
    Bytes out = to_bytes("ORST1");
    put_u32(out, sessions);
    put_u32(out, clean);
    put_u32(out, dropped);
    put_u32(out, interrupted);
    out.push_back(open);
    out.push_back(pairs);
    for (std::size_t i = 0; i < pairs_written; ++i) {
        put_u32(out, static_cast<std::uint32_t>(100 + i));
        put_u32(out, static_cast<std::uint32_t>(200 + i));
    }
    return out;
}

}  // namespace

TEST(PhoneStats, ReadsSoundRecords) {
    auto stats = parse_stats(record(10, 4, 3, 3, 1, 2, 2));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->sessions, 10u);
    EXPECT_EQ(stats->clean, 4u);
    EXPECT_EQ(stats->dropped, 3u);
    EXPECT_EQ(stats->interrupted, 3u);
    EXPECT_TRUE(stats->open);
    EXPECT_EQ(stats->timings, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 200}, {101, 201}}));
    EXPECT_EQ(encode_stats(*stats), record(10, 4, 3, 3, 1, 2, 2));
    EXPECT_TRUE(parse_stats(record(0, 0, 0, 0, 0, 20, 20)));
    // The sum is taken without wrapping round.
    EXPECT_TRUE(parse_stats(record(UINT32_MAX, UINT32_MAX, 0, 0, 0, 0, 0)));
}

TEST(PhoneStats, DamagedRecordsReadAsZero) {
    auto extra = record(1, 0, 0, 0, 0, 1, 1);
    extra.push_back(0);
    auto short_record = record(1, 0, 0, 0, 0, 0, 0);
    short_record.pop_back();
    auto bad_magic = record(1, 0, 0, 0, 0, 0, 0);
    bad_magic[4] = '2';
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Ends may not outnumber sessions: 2 + 2 + 2 = 6 against 5 fails. In the last case the ends
    // add up to 2^32, which would wrap to 0 in 32 bits and wrongly pass.
    const Case cases[] = {
        {"empty", {}},
        {"22 bytes", short_record},
        {"magic", bad_magic},
        {"21 pairs", record(1, 0, 0, 0, 0, 21, 21)},
        {"open 2", record(1, 0, 0, 0, 2, 0, 0)},
        {"a pair short", record(1, 0, 0, 0, 0, 2, 1)},
        {"a byte more", extra},
        {"fewer sessions than ends", record(5, 2, 2, 2, 0, 0, 0)},
        {"sum above 32 bits", record(UINT32_MAX, UINT32_MAX, 1, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_stats(c.bytes)) << c.what;
        EXPECT_EQ(decode_stats(c.bytes), PhoneStats{}) << c.what;
    }
}

TEST(PhoneStats, CountersFollowTheSessions) {
    PhoneStats stats;
    EXPECT_FALSE(note_session_end(stats, true, 1, 2, false)) << "nothing is counted while not open";
    note_admission(stats);
    note_admission(stats);
    EXPECT_EQ(stats.sessions, 2u);
    EXPECT_TRUE(stats.open);

    // The first of two sessions ends: open stays set.
    EXPECT_TRUE(note_session_end(stats, true, 5, std::nullopt, true));
    // The last argument says that another session is still running, which is why open survives
    // this end.
    EXPECT_EQ(stats.clean, 1u);
    EXPECT_TRUE(stats.timings.empty()) << "p0 without p1 keeps no pair";
    EXPECT_TRUE(stats.open);
    EXPECT_TRUE(note_session_end(stats, false, 5, 9, false));
    EXPECT_EQ(stats.dropped, 1u);
    // A dropped session keeps its pair too; only a missing timing prevents that.
    EXPECT_EQ(stats.timings.size(), 1u);
    EXPECT_FALSE(stats.open);

    EXPECT_FALSE(note_interrupted_session(stats));
    note_admission(stats);
    EXPECT_TRUE(note_interrupted_session(stats));
    EXPECT_EQ(stats.interrupted, 1u);
    EXPECT_FALSE(stats.open);
    // Three sessions against one clean, one dropped and one interrupted end: equal totals are
    // still valid.
    EXPECT_TRUE(parse_stats(encode_stats(stats)));

    stats.sessions = UINT32_MAX;
    note_admission(stats);
    // The counter stops at its maximum. Wrapping to 0 would leave fewer sessions than ends, and
    // the record would no longer parse.
    EXPECT_EQ(stats.sessions, UINT32_MAX);
}

TEST(PhoneStats, TimingsKeepTheNewestTwenty) {
    auto stats = *parse_stats(record(1, 0, 0, 0, 1, 20, 20));
    ASSERT_TRUE(note_session_end(stats, true, 7, 8, false));
    ASSERT_EQ(stats.timings.size(), 20u);
    // The list was full, so adding (7, 8) pushed out the oldest pair, (100, 200).
    EXPECT_EQ(stats.timings.front(), std::pair(101u, 201u));
    EXPECT_EQ(stats.timings.back(), std::pair(7u, 8u));
    auto saved = *parse_stats(encode_stats(stats));
    EXPECT_EQ(saved.timings, stats.timings);

    // An over-full list in memory is written as its newest 20.
    PhoneStats many;
    for (std::uint32_t i = 0; i < 25; ++i) many.timings.emplace_back(i, i);
    auto written = parse_stats(encode_stats(many));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->timings.size(), 20u);
    EXPECT_EQ(written->timings.front().first, 5u);
}
