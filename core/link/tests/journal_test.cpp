/*
 * Pins down the journal's append, remove and acknowledge rules and the exact bytes of its stored
 * records. Appending takes the number in `next_sequence` and files the entry under it;
 * acknowledging drops entries up to a number and can move `next_sequence` forward. One
 * hand-written 43-byte record ties encoder and parser together: the encoder must produce it, the
 * parser must read it back, and the parse table spoils copies of it. Too long a name is a
 * `rejected` error when appending or encoding, but a `format` error when parsing.
 */
#include "link/journal.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/hex.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

const auto kTooLarge = CoreError::rejected("journal entry too large");
const auto kBadDelete = CoreError::rejected("bad delete");
const auto kExhausted = CoreError::rejected("journal exhausted");

// Returns the numbers in the order the container yields them, so one comparison covers both which
// entries remain and their order. It also checks that an entry's key and its own `sequence` field
// agree.
std::vector<std::uint64_t> sequences(const Journal& journal) {
    std::vector<std::uint64_t> out;
    for (const auto& [seq, entry] : journal.entries) {
        EXPECT_EQ(seq, entry.sequence);
        out.push_back(seq);
    }
    return out;
}

// The 43-byte record of a put of item 0, class 1, "wallet/bookmarks", payload 01 02, sequence 1.
const Bytes kBookmarksRecord = from_hex(
    "4f524a4531 0000000000000001 01 00000000 01 0010"
    "77616c6c65742f626f6f6b6d61726b73 00000002 0102");

}  // namespace

TEST(Journal, AppendTable) {
    const std::string name1024(1024, 'n');
    const Bytes two{1, 2};
    struct Case {
        const char* what;
        bool is_delete;
        std::uint32_t item_id;
        std::string name;
        Bytes payload;
        Result<std::uint64_t> expected;
    };
    // A put may use item 0, as the first row shows, while a delete must name a nonzero item and
    // carry no payload. The size rows sit right at the edges: 1,024 bytes of name pass and 1,025
    // fail, and 16,777,217 is 16 * 1,048,576 + 1.
    const Case cases[] = {
        {"put of a new item", false, 0, "wallet/bookmarks", two, 1},
        {"delete", true, 5, "", {}, 1},
        {"name of 1,024 bytes", false, 3, name1024, two, 1},
        {"name of 1,025 bytes", false, 3, name1024 + "n", two, fail(kTooLarge)},
        {"name not UTF-8", false, 3, "wallet/\xff", two, fail(CoreError::format())},
        {"payload of 16 MiB + 1", false, 3, "x", Bytes(16777217), fail(kTooLarge)},
        {"delete of item 0", true, 0, "", {}, fail(kBadDelete)},
        {"delete with a payload", true, 5, "", two, fail(kBadDelete)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh journal per case means a successful append must return 1, whatever the rows
        // before it did.
        Journal journal;
        EXPECT_EQ(journal_append(journal, c.is_delete, c.item_id, 1, c.name, c.payload), c.expected);
        // A failed append leaves the journal as it was.
        EXPECT_EQ(journal.next_sequence, c.expected ? 2u : 1u);
        EXPECT_EQ(journal.entries.size(), c.expected ? 1u : 0u);
    }
}

// The limit is inclusive. The encoded size is 25 bytes of fixed fields, 1 byte of name and the
// 16,777,216 payload bytes.
TEST(Journal, PayloadOf16MiBIsAccepted) {
    Journal journal;
    Bytes payload(16777216, 0x33);
    EXPECT_EQ(journal_append(journal, false, 0, 1, "x", payload), 1u);
    EXPECT_EQ(encode_journal_entry(journal.entries.at(1)).value().size(), 25u + 1 + 16777216);
}

TEST(Journal, SequencesAndAcks) {
    Journal journal;
    EXPECT_EQ(journal_append(journal, false, 0, 1, "a", {}), 1u);
    EXPECT_EQ(journal_append(journal, false, 0, 1, "b", {}), 2u);
    journal_ack(journal, 0);  // changes nothing
    EXPECT_EQ(sequences(journal), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(journal.next_sequence, 3u);

    // Entries 3, 6 and 7 with next 8: ack 5 leaves 6 and 7; ack 10 empties it and moves next to 11.
    Journal j;
    j.next_sequence = 3;
    // Five appends from 3 hand out 3 to 7 and leave `next_sequence` at 8. Removing 4 and 5 then
    // makes the gap that the lookups below have to step over.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(journal_append(j, false, 0, 1, "x", {}));
    ASSERT_TRUE(journal_remove(j, 4));
    ASSERT_TRUE(journal_remove(j, 5));
    // Removing a number that is no longer there returns false and changes nothing.
    EXPECT_FALSE(journal_remove(j, 5));
    EXPECT_EQ(sequences(j), (std::vector<std::uint64_t>{3, 6, 7}));
    // Counts entries present, not the distance between numbers: up to 6 there are only 3 and 6.
    EXPECT_EQ(journal_count_through(j, 6), 2u);
    EXPECT_EQ(journal_first_after(j, 3)->sequence, 6u);
    EXPECT_EQ(journal_first_after(j, 7), nullptr);
    journal_ack(j, 5);
    EXPECT_EQ(sequences(j), (std::vector<std::uint64_t>{6, 7}));
    // An ack below `next_sequence` must not pull it back, or numbers already handed out would be
    // used again.
    EXPECT_EQ(j.next_sequence, 8u);
    journal_ack(j, 10);
    EXPECT_TRUE(j.entries.empty());
    EXPECT_EQ(j.next_sequence, 11u);
    EXPECT_EQ(journal_append(j, false, 0, 1, "x", {}), 11u);
}

// The largest number is never given to an entry. With `next_sequence` at max - 1 one append still
// works and moves it to max; from there appends fail and the counter stays, since one more step
// would wrap to 0.
TEST(Journal, Exhaustion) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    Journal journal;
    journal.next_sequence = max - 1;
    EXPECT_EQ(journal_append(journal, false, 0, 1, "x", {}), max - 1);
    EXPECT_EQ(journal_append(journal, false, 0, 1, "x", {}), fail(kExhausted));
    EXPECT_EQ(journal.next_sequence, max);
    Journal acked;
    // Acknowledging n normally moves `next_sequence` to n + 1, but for max that sum would wrap to
    // 0, so it has to stop at max and leave the journal exhausted.
    journal_ack(acked, max);
    EXPECT_EQ(acked.next_sequence, max);
    EXPECT_EQ(journal_append(acked, false, 0, 1, "x", {}), fail(kExhausted));
}

TEST(Journal, RecordByteForByte) {
    Journal journal;
    const Bytes payload{1, 2};
    ASSERT_EQ(journal_append(journal, false, 0, 1, "wallet/bookmarks", payload), 1u);
    auto record = encode_journal_entry(journal.entries.at(1)).value();
    EXPECT_EQ(to_plain(record), kBookmarksRecord);
    EXPECT_EQ(record.size(), 43u);
    EXPECT_EQ(parse_journal_entry(kBookmarksRecord).value(), journal.entries.at(1));
}

TEST(Journal, RoundTrips) {
    // The third value is the sequence and the fourth the item. The last row fills the numeric
    // fields: max - 1 is the highest sequence an append can hand out, and 255 is the most the
    // one-byte class holds.
    const JournalEntry entries[] = {
        {SecretString("wallet/notes"), to_secret(Bytes(1000, 7)), 99, 12, false, 3},
        {SecretString(""), {}, 5, 17, true, 0},
        {SecretString(std::string(1024, 'n')), {}, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFF, false, 255},
    };
    for (const auto& entry : entries) {
        auto record = encode_journal_entry(entry).value();
        // 25 is the size of the fixed fields: 5 magic, 8 sequence, 1 change kind, 4 item, 1 class,
        // 2 name length and 4 payload length.
        EXPECT_EQ(record.size(), 25 + entry.name.size() + entry.payload.size());
        EXPECT_EQ(parse_journal_entry(record).value(), entry);
    }
    EXPECT_EQ(encode_journal_entry({SecretString(std::string(1025, 'n')), {}, 1, 0, false, 0}), fail(kTooLarge));
}

// Offsets in the sample record: magic 0-4, sequence 5-12, change kind 13, item 14-17, class 18,
// name length 19-20, name 21-36, payload length 37-40, payload 41-42. So `with(13, ...)` changes
// the kind, `cut(13)` ends just before it, `cut(30)` stops inside the name and `cut(42)` loses the
// last payload byte.
TEST(Journal, ParseTable) {
    auto with = [](std::size_t at, std::uint8_t value) {
        Bytes b = kBookmarksRecord;
        b[at] = value;
        return b;
    };
    auto cut = [](std::size_t n) { return Bytes(kBookmarksRecord.begin(), kBookmarksRecord.begin() + n); };
    Bytes appended = kBookmarksRecord;
    appended.push_back(0);
    // Name length 1,025 with all its bytes present.
    Bytes long_name = from_hex("4f524a4531 0000000000000001 01 00000001 01 0401");
    long_name.resize(long_name.size() + 1025, 'n');
    // These four zero bytes are the length of an empty payload. They complete the record, so the
    // name limit is the only reason left to refuse it.
    long_name.insert(long_name.end(), {0, 0, 0, 0});
    Bytes name1024 = from_hex("4f524a4531 0000000000000001 01 00000001 01 0400");
    name1024.resize(name1024.size() + 1024, 'n');
    name1024.insert(name1024.end(), {0, 0, 0, 0});
    // A payload length over 16 MiB, and one far past the bytes present (nothing is allocated).
    Bytes huge = from_hex("4f524a4531 0000000000000001 01 00000001 01 0000 01000001");
    // 0x00ffffff is 16,777,215, one under 16 MiB, so the size limit lets it through and the parser
    // has to notice that just one byte follows.
    Bytes absent = from_hex("4f524a4531 0000000000000001 01 00000001 01 0000 00ffffff 00");
    Bytes delete_item0 = from_hex("4f524a4531 0000000000000001 02 00000000 00 0000 00000000");
    Bytes delete_payload = from_hex("4f524a4531 0000000000000001 02 00000009 00 0000 00000001 aa");
    Bytes delete_ok = from_hex("4f524a4531 0000000000000001 02 00000009 00 0000 00000000");
    Bytes bad_utf8 = from_hex("4f524a4531 0000000000000001 01 00000001 01 0001 ff 00000000");
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"the record", kBookmarksRecord, true},
        {"a byte appended", appended, false},
        {"change kind 3", with(13, 3), false},
        {"change kind 0", with(13, 0), false},
        {"magic ORJE2", with(4, '2'), false},
        {"empty", {}, false},
        {"magic only", cut(5), false},
        {"no change kind", cut(13), false},
        {"cut inside the name", cut(30), false},
        {"cut inside the payload", cut(42), false},
        {"name of 1,024 bytes", name1024, true},
        {"name of 1,025 bytes", long_name, false},
        {"name not UTF-8", bad_utf8, false},
        {"payload over 16 MiB", huge, false},
        {"payload length past the end", absent, false},
        {"delete of item 0", delete_item0, false},
        {"delete with a payload", delete_payload, false},
        {"delete", delete_ok, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_journal_entry(c.bytes);
        EXPECT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), CoreError::format());
        }
    }
}
