/*
 * Builds host state records byte by byte and checks how they are read, written back and refused,
 * then checks the list operations on a HostState held in memory. The record tests go from
 * RecordWriter through decode_host_state and, for accepted input, back through encode_host_state.
 * The other tests pass clock values in as plain numbers, so staleness and eviction are tested
 * without waiting. Together they fix the limits: 256 browsers, 256 applied pairs, 64 trusted
 * computers and 200 history entries.
 */
#include "phone/host_state.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"

using namespace orva::core;

namespace {

// Writes records by hand, field by field, so the tests do not lean on the encoder.
struct RecordWriter {
    Bytes out;
    // The comma expression appends first and then yields the writer itself, which lets a record be
    // written as one chain of calls in field order.
    RecordWriter& u8(std::uint8_t v) { return out.push_back(v), *this; }
    RecordWriter& u16(std::uint16_t v) { return put_u16(out, v), *this; }
    RecordWriter& u32(std::uint32_t v) { return put_u32(out, v), *this; }
    RecordWriter& u64(std::uint64_t v) { return put_u64(out, v), *this; }
    RecordWriter& fill(std::size_t n, std::uint8_t v) { return out.insert(out.end(), n, v), *this; }
    // One browser entry: device id, device key, last seen, last applied, then the counted pairs.
    // Two pairs come out as {1, 10} and {2, 11}, and id 0x11 gives a last seen of 1000 + 17 =
    // 1017.
    RecordWriter& browser(std::uint8_t id, std::uint16_t pairs = 0) {
        fill(16, id).fill(32, id).u64(1000 + id).u64(7).u16(pairs);
        for (std::uint16_t p = 0; p < pairs; ++p) u64(p + 1).u32(p + 10);
        return *this;
    }
    RecordWriter& trusted(std::uint8_t key) { return fill(32, key).u64(5).u64(6); }
    // The fixed 9, 0xEE and 3 are what the version 3 test expects in the decoded entry; only the
    // outcome byte varies.
    RecordWriter& history(std::uint8_t outcome) { return u64(9).fill(32, 0xEE).u8(outcome).u32(3); }
};

PublicKey32 key_of(std::uint8_t v) {
    PublicKey32 k;
    k.fill(v);
    return k;
}
DeviceId id_of(std::uint8_t v) {
    DeviceId d;
    d.fill(v);
    return d;
}

}  // namespace

TEST(HostState, ReadsEveryVersionAndWritesVersionThree) {
    auto v1 = RecordWriter{}.u8(1).u16(1).browser(0x11, 2).out;
    auto state = decode_host_state(v1);
    ASSERT_TRUE(state) << state.error().debug();
    ASSERT_EQ(state->browsers.size(), 1u);
    EXPECT_EQ(state->browsers[0].device_id, id_of(0x11));
    EXPECT_EQ(state->browsers[0].device_key, key_of(0x11));
    EXPECT_EQ(state->browsers[0].last_seen, 1000u + 0x11);
    EXPECT_EQ(state->browsers[0].last_applied, 7u);
    EXPECT_EQ(state->browsers[0].applied, (std::vector<AppliedPair>{{1, 10}, {2, 11}}));
    EXPECT_TRUE(state->trusted.empty());
    EXPECT_TRUE(state->history.empty());
    // Written back as version 3 with two zero counts added.
    auto again = encode_host_state(*state);
    ASSERT_TRUE(again);
    auto expected = v1;
    // The browser list has the same layout in versions 1 and 3, so changing the first byte and
    // appending the empty lists is enough to get the expected bytes.
    expected[0] = 3;
    expected.insert(expected.end(), {0, 0, 0, 0});
    EXPECT_EQ(to_plain(*again), expected);

    // Version 2 ends after the trusted list and has no history count at all, yet it must decode
    // with an empty history.
    auto v2 = RecordWriter{}.u8(2).u16(0).u16(2).trusted(1).trusted(2).out;
    state = decode_host_state(v2);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->trusted.size(), 2u);
    EXPECT_EQ(state->trusted[1], (TrustedComputer{key_of(2), 5, 6}));
    EXPECT_TRUE(state->history.empty());

    // Every list is filled here so the byte comparison below covers all three sections. Outcome
    // byte 5 must decode as Refused, and 0 is accepted too.
    auto v3 = RecordWriter{}.u8(3).u16(1).browser(3).u16(1).trusted(4).u16(2).history(5).history(0).out;
    state = decode_host_state(v3);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(state->history[0], (HistoryEntry{9, key_of(0xEE), SessionOutcome::Refused, 3}));
    EXPECT_EQ(to_plain(*encode_host_state(*state)), v3);

    auto empty = decode_host_state(RecordWriter{}.u8(3).u16(0).u16(0).u16(0).out);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, HostState{});
}

TEST(HostState, RefusesDamagedRecords) {
    // One entry in each list, decoded once on its own first, so the cases derived from it can only
    // fail because of the damage done to them.
    auto good = RecordWriter{}.u8(3).u16(1).browser(3, 1).u16(1).trusted(4).u16(1).history(2).out;
    ASSERT_TRUE(decode_host_state(good));
    auto trailing = good;
    trailing.push_back(0);
    auto v1_trailing = RecordWriter{}.u8(1).u16(0).u16(0).out;  // a version-1 record has no trusted list
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The count cases go one past the sizes that LargestListsRoundTrip accepts, and outcome 6 is
    // one past the 5 accepted above.
    const Case cases[] = {
        {"empty", {}},
        {"version 0", RecordWriter{}.u8(0).u16(0).out},
        {"version 4", RecordWriter{}.u8(4).u16(0).u16(0).u16(0).out},
        {"trailing byte", trailing},
        {"trailing list in version 1", v1_trailing},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"count only", RecordWriter{}.u8(3).u8(0).out},
        {"257 browsers", RecordWriter{}.u8(3).u16(257).out},
        {"257 pairs", RecordWriter{}.u8(3).u16(1).fill(16, 1).fill(32, 1).u64(0).u64(0).u16(257).out},
        {"65 trusted", RecordWriter{}.u8(3).u16(0).u16(65).out},
        {"201 history entries", RecordWriter{}.u8(3).u16(0).u16(0).u16(201).out},
        {"outcome 6", RecordWriter{}.u8(3).u16(0).u16(0).u16(1).history(6).out},
    };
    for (const auto& c : cases) {
        auto state = decode_host_state(c.bytes);
        // This must be an ASSERT: the next line reads the error, which is only there when decoding
        // failed.
        ASSERT_FALSE(state) << c.what;
        EXPECT_EQ(state.error(), CoreError::format()) << c.what;
    }
}

TEST(HostState, LargestListsRoundTrip) {
    HostState state;
    for (int i = 0; i < 256; ++i) {
        BrowserRecord b;
        // The values 0 to 255 each fit in one byte, so all 256 browsers get distinct ids.
        b.device_id = id_of(static_cast<std::uint8_t>(i));
        b.applied.assign(i == 0 ? 256 : 1, AppliedPair{1, 2});
        state.browsers.push_back(b);
    }
    state.trusted.assign(64, TrustedComputer{key_of(1), 2, 3});
    state.history.assign(200, HistoryEntry{4, key_of(5), SessionOutcome::Guest, 6});
    auto bytes = encode_host_state(state);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*decode_host_state(*bytes), state);

    // The 201st entry goes straight into the list, past append_history and its trimming. The
    // encoder must then refuse the state instead of writing a record the decoder would reject.
    state.history.emplace_back();
    EXPECT_EQ(encode_host_state(state).error(), CoreError::format());
}

TEST(HostState, StaleBrowsersGoAfterThreeDays) {
    HostState state;
    const std::uint64_t now = 1'000'000;
    // Three days are 3 x 86,400 = 259,200 seconds, so the ages sit on the limit, one second past
    // it, and at zero.
    for (std::uint64_t age : {259'200u, 259'201u, 0u}) {
        BrowserRecord b;
        // The list size before the push serves as the id, giving 0, 1 and 2 in the order of the
        // ages.
        b.device_id = id_of(static_cast<std::uint8_t>(state.browsers.size()));
        b.last_seen = now - age;
        state.browsers.push_back(b);
    }
    BrowserRecord far_future;  // a last seen near the top must not wrap round
    far_future.device_id = id_of(9);
    // Adding 259,200 to this value would wrap to 259,194, which is below now, and the browser
    // would wrongly count as stale.
    far_future.last_seen = UINT64_MAX - 5;
    state.browsers.push_back(far_future);

    remove_stale_browsers(state, now);
    ASSERT_EQ(state.browsers.size(), 3u);
    EXPECT_EQ(state.browsers[0].device_id, id_of(0));  // exactly three days: stays
    EXPECT_EQ(state.browsers[1].device_id, id_of(2));
    EXPECT_EQ(state.browsers[2].device_id, id_of(9));

    // With a lifetime of 10, browser 0 at age 259,200 goes, while browser 2 at age 0 and the
    // far-future one stay.
    remove_stale_browsers(state, now, 10);  // the lifetime is the caller's to choose
    ASSERT_EQ(state.browsers.size(), 2u);
}

TEST(HostState, TrustedComputersRefreshAndMakeRoom) {
    HostState state;
    touch_trusted_computer(state, key_of(1), 100);
    // The second touch moves only the last-used time to 150; the time of first trust stays at 100
    // and no duplicate appears.
    touch_trusted_computer(state, key_of(1), 150);
    ASSERT_EQ(state.trusted.size(), 1u);
    EXPECT_EQ(state.trusted[0], (TrustedComputer{key_of(1), 100, 150}));

    state.trusted.clear();
    // Entries 10 and 20 tie for the oldest last use at 5, against 50 for the rest, which shows how
    // a tie is settled.
    for (int i = 0; i < 64; ++i)
        state.trusted.push_back({key_of(static_cast<std::uint8_t>(i)), 1, i == 10 || i == 20 ? 5u : 50u});
    touch_trusted_computer(state, key_of(200), 99);
    ASSERT_EQ(state.trusted.size(), 64u);
    EXPECT_FALSE(is_trusted_computer(state, key_of(10)));  // the first of the two oldest goes
    EXPECT_TRUE(is_trusted_computer(state, key_of(20)));
    EXPECT_EQ(state.trusted[9].link_key, key_of(9));
    EXPECT_EQ(state.trusted[10].link_key, key_of(11));  // the others keep their order
    EXPECT_EQ(state.trusted.back(), (TrustedComputer{key_of(200), 99, 99}));

    EXPECT_TRUE(remove_trusted_computer(state, key_of(20)));
    EXPECT_FALSE(remove_trusted_computer(state, key_of(20)));
    EXPECT_EQ(state.trusted.size(), 63u);
}

TEST(HostState, AdmissionFindsOrAddsTheBrowser) {
    HostState state;
    auto first = admit_browser(state, 500, false, key_of(7), id_of(1), key_of(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u);
    EXPECT_TRUE(state.trusted.empty());
    // Admission returns the browser's last applied value, so a recognisable number is planted for
    // the second admission to return.
    state.browsers[0].last_applied = 42;

    auto again = admit_browser(state, 600, true, key_of(7), id_of(1), key_of(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 42u);
    EXPECT_EQ(state.browsers[0].last_seen, 600u);
    EXPECT_TRUE(is_trusted_computer(state, key_of(7)));

    // A known id with a different key must change nothing, not even the last seen time, hence the
    // comparison with a full copy.
    auto before = state;
    auto mismatch = find_or_add_browser(state, id_of(1), key_of(3), 700);
    EXPECT_EQ(mismatch.error(), CoreError::rejected("device key mismatch"));
    EXPECT_EQ(state, before);

    EXPECT_TRUE(remove_browser(state, id_of(1)));
    EXPECT_FALSE(remove_browser(state, id_of(1)));
}

TEST(HostState, SessionEndKeepsTheBrowserKnownForItsEggs) {
    HostState state;
    ASSERT_TRUE(admit_browser(state, 1000, false, key_of(7), id_of(1), key_of(2)));
    // A session that lasted a day: its eggs may be sealed until three days after it ended.
    EXPECT_TRUE(note_browser_seen(state, id_of(1), 1000 + 86'400));
    EXPECT_FALSE(note_browser_seen(state, id_of(9), 1000 + 86'400));
    // Last seen is now 87,400, so the age is exactly 259,200 and the browser stays. Without the
    // note at session end the age would be 345,600 and it would be removed.
    remove_stale_browsers(state, 1000 + 86'400 + 259'200);
    EXPECT_EQ(state.browsers.size(), 1u);
}

TEST(HostState, FullBrowserListReplacesTheLeastRecentlySeen) {
    HostState state;
    for (int i = 0; i < 256; ++i) {
        BrowserRecord b;
        b.device_id = id_of(static_cast<std::uint8_t>(i));
        // Browser 3 alone has an older last seen, so it is the one that must give way.
        b.last_seen = i == 3 ? 10 : 1000;
        state.browsers.push_back(b);
    }
    // The bytes of this id differ from each other, so it cannot match an existing browser whose id
    // repeats a single byte.
    auto at = find_or_add_browser(state, DeviceId{0xAB, 0xCD}, key_of(1), 2000);
    ASSERT_TRUE(at);
    // The result is an index into the list. Entry 3 is erased, later entries move down one, and
    // the new browser lands at the end, at 255.
    EXPECT_EQ(*at, 255u);
    ASSERT_EQ(state.browsers.size(), 256u);
    EXPECT_EQ(state.browsers[3].device_id, id_of(4));
    EXPECT_EQ(state.browsers.back().last_seen, 2000u);
}

TEST(HostState, HistoryKeepsTheNewestTwoHundred) {
    HostState state;
    // Entries numbered 0 to 200 make 201 appends, so exactly one, the entry with time 0, must fall
    // off the front.
    for (std::uint32_t i = 0; i < 201; ++i) append_history(state, {i, key_of(1), SessionOutcome::Once, i});
    ASSERT_EQ(state.history.size(), 200u);
    EXPECT_EQ(state.history.front().when, 1u);
    EXPECT_EQ(state.history.back().when, 200u);
}
