/*
 * Checks the small file beside a vault that remembers the highest save counter seen. A record is
 * bound to one key by a tag, and the tests cover what a reader reports for absent, damaged,
 * foreign and unreadable records. Writing depends on what is already stored: a sound record is
 * only ever raised, while a broken one is replaced. The last test repeats a write with a power cut
 * at successive file calls.
 */
#include "wallet/rollback.hpp"

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "support/fake_file_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orva::core;
using namespace orva::test;

// An existing extension is replaced, not extended: "my.wallet" becomes "my.ctr".
TEST(Rollback, PathTakesTheExtensionCtr) {
    EXPECT_EQ(rollback_record_path("/data/vault"), "/data/vault.ctr");
    EXPECT_EQ(rollback_record_path("/data/my.wallet"), "/data/my.ctr");
}

TEST(Rollback, WriteNeverLowersTheCounter) {
    TempDir dir;
    auto path = dir / "vault.ctr";
    auto key = random_key32();
    // A missing record is a successful read without a counter, so a first use is not mistaken for
    // damage.
    EXPECT_EQ(read_rollback_record(path, key).value(), std::nullopt);
    ASSERT_TRUE(write_rollback_record(path, key, 5));
    // Five bytes of magic, eight of counter and 32 of tag make 45.
    EXPECT_EQ(read_bytes(path).size(), 45u);
    EXPECT_EQ(read_rollback_record(path, key).value(), 5u);
    auto five = read_bytes(path);

    // The steps share one file, so each starts from the counter the previous one left. Writing 3,
    // 5 or 0 over 5 succeeds but keeps 5.
    struct Step {
        std::uint64_t write;
        std::uint64_t stored_after;
    } steps[] = {{3, 5}, {5, 5}, {0, 5}, {6, 6}, {UINT64_MAX, UINT64_MAX}};
    for (const auto& step : steps) {
        ASSERT_TRUE(write_rollback_record(path, key, step.write));
        EXPECT_EQ(read_rollback_record(path, key).value(), step.stored_after) << step.write;
        if (step.write <= 5) {
            EXPECT_EQ(read_bytes(path), five);  // untouched, not rewritten
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.tmp"));
}

TEST(Rollback, DamagedAndForeignRecords) {
    TempDir dir;
    auto path = dir / "vault.ctr";
    auto key = random_key32();
    auto good = encode_rollback_record(key, 9);
    // Copies the good record for each change, so the cases do not add up.
    auto with = [&](auto change) {
        Bytes bytes(good.begin(), good.end());
        change(bytes);
        return bytes;
    };
    // A wrong length or magic counts as damaged. A record of the right shape whose tag fails
    // counts as foreign, since a changed byte and another key look the same to the check.
    const CoreError damaged = CoreError::rejected("the Wallet's rollback record is damaged");
    const CoreError foreign = CoreError::rejected("the Wallet's rollback record does not belong to this Wallet");
    auto other_key = encode_rollback_record(random_key32(), 9);
    struct Case {
        const char* what;
        Bytes bytes;
        CoreError error;
    } cases[] = {
        {"44 bytes", with([](Bytes& b) { b.pop_back(); }), damaged},
        {"46 bytes", with([](Bytes& b) { b.push_back(0); }), damaged},
        {"other magic", with([](Bytes& b) { b[4] = '2'; }), damaged},
        {"empty", Bytes{}, damaged},
        {"counter changed", with([](Bytes& b) { b[12] ^= 1; }), foreign},
        {"tag changed", with([](Bytes& b) { b[44] ^= 1; }), foreign},
        {"other Wallet", Bytes(other_key.begin(), other_key.end()), foreign},
    };
    for (const auto& c : cases) {
        write_bytes(path, c.bytes);
        EXPECT_EQ(read_rollback_record(path, key).error(), c.error) << c.what;
        // A writer replaces it with a sound record, even with a lower counter.
        ASSERT_TRUE(write_rollback_record(path, key, 2)) << c.what;
        EXPECT_EQ(read_rollback_record(path, key).value(), 2u) << c.what;
    }
}

TEST(Rollback, TagDependsOnTheCounter) {
    auto key = random_key32();
    auto one = encode_rollback_record(key, 1);
    auto two = encode_rollback_record(key, 2);
    // The tag starts at byte 13, after magic and counter. Comparing from there keeps the differing
    // counter bytes from passing the test by themselves.
    EXPECT_NE(Bytes(one.begin() + 13, one.end()), Bytes(two.begin() + 13, two.end()));
    EXPECT_EQ(rollback_tag(key, 1), rollback_tag(key, 1));
}

TEST(Rollback, UnreadableRecordIsIo) {
    TempDir dir;
    // A folder at the record's path exists but cannot be read as a file, so the result must be an
    // error and not "no record yet".
    std::filesystem::create_directory(dir / "vault.ctr");
    EXPECT_EQ(read_rollback_record(dir / "vault.ctr", random_key32()).error(), CoreError::io());
}

// A power cut at any call of a write leaves the old counter or the new one, never a damaged file.
TEST(Rollback, PowerCutAtEveryCallKeepsOldOrNew) {
    auto key = random_key32();
    // The loop has no upper bound and ends at the first write that succeeds. Fresh file operations
    // each time keep one cut from affecting the next.
    for (std::uint64_t k = 1;; ++k) {
        FakeFileOps ops;
        ASSERT_TRUE(ops.make_folders("/w"));
        // Syncs the parent so that the new folder itself outlasts the cut.
        ASSERT_TRUE(ops.sync_folder("/"));
        ASSERT_TRUE(write_rollback_record("/w/vault.ctr", key, 4, ops));
        ops.fail_call(k, FaultMode::PowerCut);
        auto written = write_rollback_record("/w/vault.ctr", key, 8, ops);
        ops.restart();
        auto stored = read_rollback_record("/w/vault.ctr", key, ops);
        ASSERT_TRUE(stored) << k;
        // The inner value is checked too: counter 4 was already stored, so a vanished record is as
        // wrong as a damaged one.
        ASSERT_TRUE(*stored) << k;
        EXPECT_TRUE(**stored == 4 || **stored == 8) << k;
        // A write that reported success must have its counter 8 in place after the restart.
        if (written) {
            EXPECT_EQ(**stored, 8u) << k;
            break;
        }
    }
}
