#include "link/streams.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orva::core;

namespace {

using Table = StreamTable<std::string>;

const auto kReused = CoreError::rejected("stream id reused");
const auto kTooMany = CoreError::rejected("too many open streams");
const auto kBudget = CoreError::rejected("stream budget exceeded");
const auto kUnknown = CoreError::rejected("data for unknown stream");
const auto kOverflow = CoreError::rejected("stream overflow");

// One step of a scripted exchange: open (id, length) or data (id, n bytes), and what it gives.
struct Step {
    enum { Open, Data } op;
    std::uint32_t id;
    std::uint32_t length;                       // declared length, or bytes of data
    std::optional<CoreError> error;             // none: succeeds
    std::optional<std::size_t> finished_bytes;  // a finished stream of that many bytes
};

void run(std::uint64_t budget, const std::vector<Step>& steps) {
    auto table = new_stream_table<std::string>(budget);
    std::uint8_t fill = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        Result<std::optional<FinishedStream<std::string>>> result;
        if (s.op == Step::Open) {
            result = stream_open(table, s.id, s.length, "stream " + std::to_string(s.id));
        } else {
            SecretBytes piece(s.length, ++fill);
            result = stream_data(table, s.id, piece);
        }
        if (s.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *s.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error().debug();
        ASSERT_EQ(result->has_value(), s.finished_bytes.has_value());
        if (*result) {
            EXPECT_EQ((*result)->bytes.size(), *s.finished_bytes);
            EXPECT_EQ((*result)->description, "stream " + std::to_string(s.id));
        }
    }
    EXPECT_LE(table.open.size(), kMaxOpenStreams);
    EXPECT_LE(table.ledger.reserved, budget);
}

constexpr std::uint32_t MiB = 1'048'576;

}  // namespace

TEST(StreamTable, Ids) {
    run(kPhoneStreamBudget, {{Step::Open, 0, 1, kReused, {}}});  // id 0 on a new table
    run(kPhoneStreamBudget, {{Step::Open, 5, 1, {}, {}}, {Step::Open, 3, 1, kReused, {}}});
    run(kPhoneStreamBudget, {{Step::Open, 5, 1, {}, {}}, {Step::Open, 5, 1, kReused, {}}});
    run(kPhoneStreamBudget, {{Step::Open, 5, 0, {}, 0}, {Step::Open, 5, 0, kReused, {}}});
    // A refused open still uses its id up.
    run(kPhoneStreamBudget,
        {{Step::Open, 9, 64 * MiB + 1, kBudget, {}}, {Step::Open, 9, 1, kReused, {}}, {Step::Open, 10, 1, {}, {}}});
    run(kPhoneStreamBudget, {{Step::Open, 0xFFFFFFFF, 1, {}, {}}, {Step::Open, 0xFFFFFFFF, 1, kReused, {}}});
}

TEST(StreamTable, OpenCountAndBudget) {
    // Four open; a fifth is refused; after one finishes another opens.
    run(kPhoneStreamBudget, {{Step::Open, 1, 2, {}, {}},
                             {Step::Open, 2, 2, {}, {}},
                             {Step::Open, 3, 2, {}, {}},
                             {Step::Open, 4, 2, {}, {}},
                             {Step::Open, 5, 2, kTooMany, {}},
                             {Step::Open, 6, 0, {}, 0},  // empty: finished at once even with four open
                             {Step::Data, 2, 2, {}, 2},
                             {Step::Open, 7, 2, {}, {}}});
    // 40 MiB and 24 MiB fill a 64 MiB budget exactly; one more byte does not fit.
    run(kPhoneStreamBudget, {{Step::Open, 1, 40 * MiB, {}, {}},
                             {Step::Open, 2, 24 * MiB, {}, {}},
                             {Step::Open, 3, 1, kBudget, {}},
                             {Step::Open, 4, 0, {}, 0}});
}

TEST(StreamTable, ComputerBudgetOnTheLedger) {
    // The computer's 1 GiB budget, checked on the ledger so the test does not reserve 1 GiB.
    StreamLedger ledger{0, 0, kComputerStreamBudget};
    EXPECT_EQ(ledger_admit(ledger, 0, 1, 1024 * MiB), Status{});
    EXPECT_EQ(ledger.reserved, kComputerStreamBudget);
    EXPECT_EQ(ledger_admit(ledger, 1, 2, 1), fail(kBudget));
    EXPECT_EQ(ledger_admit(ledger, 1, 3, 0), Status{});  // empty streams need no budget
    StreamLedger fresh{0, 0, kComputerStreamBudget};
    EXPECT_EQ(ledger_admit(fresh, 0, 1, 1024 * MiB + 1), fail(kBudget));
    EXPECT_EQ(fresh.reserved, 0u);
    EXPECT_EQ(fresh.highest_id, 1u);
}

TEST(StreamTable, Data) {
    run(kPhoneStreamBudget, {{Step::Data, 1, 1, kUnknown, {}}});  // empty table
    run(kPhoneStreamBudget, {{Step::Open, 1, 10, {}, {}},
                             {Step::Data, 1, 6, {}, {}},
                             {Step::Data, 1, 5, kOverflow, {}},
                             {Step::Data, 1, 4, {}, 10},  // the overflow left the stream as it was
                             {Step::Data, 1, 1, kUnknown, {}}});
    // Interleaved streams keep their own bytes and free their budget when they finish.
    run(kPhoneStreamBudget, {{Step::Open, 1, 32 * MiB, {}, {}},
                             {Step::Open, 2, 32 * MiB, {}, {}},
                             {Step::Data, 2, 32 * MiB, {}, 32 * MiB},
                             {Step::Open, 3, 32 * MiB, {}, {}},
                             {Step::Open, 4, 1, kBudget, {}}});
}

TEST(StreamTable, FinishedBytesArriveInOrder) {
    auto table = new_stream_table<int>(kPhoneStreamBudget);
    ASSERT_FALSE(stream_open(table, 7, 5, 42).value());
    const std::uint8_t a[] = {1, 2}, b[] = {3}, c[] = {4, 5};
    EXPECT_FALSE(stream_data(table, 7, a).value());
    EXPECT_FALSE(stream_data(table, 7, b).value());
    EXPECT_EQ(table.ledger.reserved, 5u);
    auto done = stream_data(table, 7, c).value();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->description, 42);
    EXPECT_EQ(to_plain(done->bytes), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(table.ledger.reserved, 0u);
    EXPECT_TRUE(table.open.empty());
}
