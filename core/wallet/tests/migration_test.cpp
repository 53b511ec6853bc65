/*
 * Checks that opening a wallet path turns an older single-file wallet into a vault folder without
 * losing items, and that a refused or interrupted conversion leaves a state the next open can
 * handle. The helpers build the older format byte by byte, and expect_items reads the result back
 * through vault_read. Tests on real temporary folders cover refusals and the states the path can
 * be found in. The last two run on FakeFileOps, which can fail a chosen call or cut the power, to
 * cover recovery and durability.
 */
#include "wallet/migration.hpp"

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "support/fake_file_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using namespace orva::test;
namespace fs = std::filesystem;

namespace {

// One item before sealing. The same list feeds single_file_wallet and later serves as the expected
// value in expect_items.
struct OldItem {
    std::uint32_t id;
    ItemClass item_class;
    std::string name;
    Bytes data;
};

/// An older single-file Wallet, sealed the way its writer sealed each entry.
/// One entry as the older writer sealed it: the plaintext under a fresh data key, that key
/// wrapped under the Wallet key, both with the id and class as associated data.
Bytes single_file_entry(const WalletKey& key, std::uint32_t id, ItemClass item_class, ByteView plaintext) {
    // These five bytes, id then class, authenticate both boxes and also open the entry in the
    // clear, so a reader can rebuild them before it decrypts.
    Bytes ad;
    put_u32(ad, id);
    ad.push_back(item_class);
    // The wallet key does not wrap directly: a separate key is derived from it under this label.
    // Label and absent salt have to match what the migrating reader uses, or no entry built here
    // would open.
    Key32 wrap = hkdf_sha256_32(key.view(), std::nullopt, as_bytes("orva/dek-wrap/v1"));
    Key32 dek = random_key32();
    auto wrapped = seal(wrap, dek.view(), ad).value();
    auto sealed = seal(dek, plaintext, ad).value();
    Bytes out = ad;
    put_u32(out, static_cast<std::uint32_t>(wrapped.size()));
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    put_u32(out, static_cast<std::uint32_t>(sealed.size()));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

/// An older single-file Wallet of the given entries (their count given or counted).
Bytes single_file_wallet(const WalletKey& key, const std::vector<OldItem>& items,
                         std::optional<std::uint32_t> count = {}) {
    Bytes out = to_bytes("ORVT1");
    // A given count may disagree with the number of entries, which lets a test announce four while
    // writing three.
    put_u32(out, count.value_or(static_cast<std::uint32_t>(items.size())));
    for (const auto& item : items) {
        Bytes plaintext;
        // The name alone has a length; the data is whatever remains after it. The item
        // "host/state" gives 2 + 10 + 5 = 17 bytes.
        put_u16(plaintext, static_cast<std::uint16_t>(item.name.size()));
        plaintext.insert(plaintext.end(), item.name.begin(), item.name.end());
        plaintext.insert(plaintext.end(), item.data.begin(), item.data.end());
        auto entry = single_file_entry(key, item.id, item.item_class, plaintext);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// The ids have gaps and the classes differ, so renumbered items or mixed-up classes would show.
// The last item's data is 24 bytes longer than 1 MiB.
const std::vector<OldItem> kItems = {
    {0, 3, "host/state", to_bytes("state")},
    {4, 1, "wallet/logins", to_bytes("ORLG1\0\0\0\0")},
    {9, 5, "briefcase/photo.jpg", Bytes(1'048'600, 0xAB)},
};

// Small enough that the crash tables below can run thousands of conversions.
const std::vector<OldItem> kSmallItems = {
    {0, 3, "host/state", to_bytes("state")},
    {4, 1, "wallet/logins", to_bytes("ORLG1\0\0\0\0")},
    {9, 5, "briefcase/note.txt", to_bytes("hello")},
};

// Comparing sizes first catches extra items, since the loop looks up just the expected ids. The
// ASSERT lines return from this helper and not from the calling test, which goes on after a
// failure here.
void expect_items(const Vault& vault, const WalletKey& key, const std::vector<OldItem>& items) {
    ASSERT_EQ(vault.index.size(), items.size());
    for (const auto& old : items) {
        auto item = vault_read(vault, key, old.id);
        ASSERT_TRUE(item) << old.name;
        EXPECT_EQ(item->name, old.name);
        EXPECT_EQ(item->item_class, old.item_class);
        EXPECT_EQ(Bytes(item->data.begin(), item->data.end()), old.data);
    }
}

}  // namespace

// The suffix replaces an existing extension instead of being added to it.
TEST(Migration, SiblingPaths) {
    EXPECT_EQ(migration_building_path("/d/vault"), "/d/vault.v2tmp");
    EXPECT_EQ(migration_old_path("/d/vault"), "/d/vault.v1old");
    EXPECT_EQ(migration_old_path("/d/wallet.bin"), "/d/wallet.v1old");
}

TEST(Migration, ConvertsAnOlderFileInPlace) {
    TempDir dir;
    auto key = random_key32();
    auto path = dir / "vault";
    auto bytes = single_file_wallet(key, kItems);
    bytes.insert(bytes.end(), {1, 2, 3});  // trailing bytes are ignored
    write_bytes(path, bytes);
    auto vault = open_wallet_migrating(path, key).value();
    expect_items(vault, key, kItems);
    // A finished conversion counts as the vault's first save.
    EXPECT_EQ(vault.save_counter, 1u);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(fs::exists(dir / "vault.v2tmp"));
    EXPECT_FALSE(fs::exists(dir / "vault.v1old"));
    // Opening again is an ordinary open.
    expect_items(open_wallet_migrating(path, key).value(), key, kItems);
}

TEST(Migration, LaterEntryOfAnIdReplacesEarlier) {
    TempDir dir;
    auto key = random_key32();
    // Both entries carry id 1 but differ in class, name and data, so a mix of the two would be
    // noticed.
    write_bytes(dir / "w", single_file_wallet(key, {{1, 0, "wallet/a", to_bytes("first")},
                                                    {1, 2, "wallet/b", to_bytes("second")}}));
    auto vault = open_wallet_migrating(dir / "w", key).value();
    expect_items(vault, key, {{1, 2, "wallet/b", to_bytes("second")}});
}

TEST(Migration, EmptyOlderFileGivesEmptyWallet) {
    TempDir dir;
    auto key = random_key32();
    auto bytes = single_file_wallet(key, {});
    // 5 bytes of magic plus 4 of count: a header with no entries is still a valid wallet.
    ASSERT_EQ(bytes.size(), 9u);
    write_bytes(dir / "w", bytes);
    auto vault = open_wallet_migrating(dir / "w", key).value();
    EXPECT_TRUE(vault.index.empty());
    EXPECT_TRUE(fs::is_directory(dir / "w"));
}

TEST(Migration, RefusalsLeaveTheOlderFile) {
    auto key = random_key32();
    auto good = single_file_wallet(key, kItems);
    // With a single entry the class byte sits at a known offset: 9 bytes of header and 4 of id put
    // it at 13. The last byte belongs to the sealed data.
    auto one = single_file_wallet(key, {kItems[1]});
    auto with = [](Bytes bytes, auto change) {
        change(bytes);
        return bytes;
    };
    // The expected error tells two kinds of refusal apart: format when the layout, the count or
    // the decrypted name cannot be read, crypto when a box does not open under the key and its
    // associated data.
    struct Case {
        const char* what;
        Bytes bytes;
        CoreError error;
    } cases[] = {
        {"8 bytes", Bytes(good.begin(), good.begin() + 8), CoreError::format()},
        {"other magic", with(good, [](Bytes& b) { b[4] = '2'; }), CoreError::format()},
        {"count over a million",
         with(single_file_wallet(key, {}),
              [](Bytes& b) {
                  // The count fills offsets 5 to 8, high byte first. With offset 5 still zero it
                  // becomes 0x000F4241, or 1,000,001, one over the limit.
                  b[6] = 0x0F;
                  b[7] = 0x42;
                  b[8] = 0x41;
              }),
         CoreError::format()},
        {"count announces more", single_file_wallet(key, kItems, 4), CoreError::format()},
        {"box runs past the end", Bytes(good.begin(), good.end() - 1), CoreError::format()},
        {"wrong key", single_file_wallet(random_key32(), kItems), CoreError::crypto()},
        {"class changed", with(one, [](Bytes& b) { b[13] ^= 1; }), CoreError::crypto()},
        {"sealed data damaged", with(one, [](Bytes& b) { b.back() ^= 1; }), CoreError::crypto()},
        {"plaintext shorter than a name length",
         [&] {
             Bytes out = to_bytes("ORVT1");
             put_u32(out, 1);
             // The entry is sealed correctly, so the refusal comes after decryption: the plaintext
             // has one byte where the name length takes two.
             auto entry = single_file_entry(key, 1, 0, Bytes{0x05});
             out.insert(out.end(), entry.begin(), entry.end());
             return out;
         }(),
         CoreError::format()},
        {"name longer than the plaintext",
         [&] {
             Bytes out = to_bytes("ORVT1");
             put_u32(out, 1);
             // The length says 5, but a single byte follows it.
             auto entry = single_file_entry(key, 1, 0, Bytes{0x00, 0x05, 'a'});
             out.insert(out.end(), entry.begin(), entry.end());
             return out;
         }(),
         CoreError::format()},
        {"name not UTF-8", single_file_wallet(key, {{1, 0, "wallet/\xC0", {}}}), CoreError::format()},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_bytes(dir / "vault", c.bytes);
        EXPECT_EQ(open_wallet_migrating(dir / "vault", key).error(), c.error) << c.what;
        // A wallet refused for a wrong key may still open with the right one, so its bytes must
        // stay as they were.
        EXPECT_EQ(read_bytes(dir / "vault"), c.bytes) << c.what;
        EXPECT_FALSE(fs::exists(dir / "vault.v2tmp")) << c.what;
    }
}

TEST(Migration, StatesOfThePathTable) {
    auto key = random_key32();
    auto old_bytes = single_file_wallet(key, kItems);
    {  // P missing, old file present: renamed back and converted.
        TempDir dir;
        write_bytes(dir / "vault.v1old", old_bytes);
        expect_items(open_wallet_migrating(dir / "vault", key).value(), key, kItems);
        EXPECT_FALSE(fs::exists(dir / "vault.v1old"));
    }
    {  // P a folder, old file present: the old file is removed, P opened.
        TempDir dir;
        auto vault = vault_open(dir / "vault", key).value();
        // Id 77 is not among the old file's items, so finding it later proves that the folder was
        // kept and not rebuilt from that file.
        ASSERT_TRUE(vault_put(vault, key, 77, 0, "wallet/new", to_bytes("new")));
        ASSERT_TRUE(vault_save(vault, key));
        write_bytes(dir / "vault.v1old", old_bytes);
        auto opened = open_wallet_migrating(dir / "vault", key).value();
        EXPECT_TRUE(opened.index.contains(77));
        EXPECT_FALSE(fs::exists(dir / "vault.v1old"));
    }
    {  // P still a file with a leftover building folder: rebuilt from scratch.
        TempDir dir;
        write_bytes(dir / "vault", old_bytes);
        fs::create_directories(dir / "vault.v2tmp" / "items");
        write_bytes(dir / "vault.v2tmp" / "index.orv", to_bytes("junk"));
        expect_items(open_wallet_migrating(dir / "vault", key).value(), key, kItems);
        EXPECT_FALSE(fs::exists(dir / "vault.v2tmp"));
    }
    {  // Nothing at all: a new empty Wallet folder.
        TempDir dir;
        auto vault = open_wallet_migrating(dir / "vault", key).value();
        EXPECT_TRUE(vault.index.empty());
        EXPECT_TRUE(fs::is_directory(dir / "vault" / "items"));
    }
}

// A conversion cut at any file call, in any of the three ways, and then a recovery that is itself
// cut at any call, always ends with the Wallet whole once an open gets through.
TEST(Migration, EveryFailingCallRecovers) {
    auto key = random_key32();
    const fs::path path = "/data/vault";
    auto old_bytes = single_file_wallet(key, kSmallItems);
    auto fresh = [&] {
        auto ops = std::make_unique<FakeFileOps>();
        ops->poke(path, old_bytes);
        return ops;
    };
    auto expect_whole = [&](FakeFileOps& ops) {
        auto vault = open_wallet_migrating(path, key, ops);
        ASSERT_TRUE(vault) << vault.error().debug();
        expect_items(*vault, key, kSmallItems);
        // A leftover building folder or old file would appear in this listing beside the vault.
        EXPECT_EQ(ops.names("/data"), std::vector<std::string>{"vault"});
    };
    for (auto mode : {FaultMode::Error, FaultMode::Crash, FaultMode::PowerCut}) {
        bool completed = false;
        // Fails call 1, then call 2 and so on, until a run ends without the fault having fired.
        // That reaches each file call without the test knowing how many there are.
        for (std::uint64_t k = 1; !completed; ++k) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", call " << k);
            auto ops = fresh();
            ops->fail_call(k, mode);
            auto first = open_wallet_migrating(path, key, *ops);
            completed = !ops->fired();
            // An interrupted run may report success or failure, so its result is not checked; what
            // counts is the state that the next open finds.
            if (completed) {
                ASSERT_TRUE(first);
            }
            ops->restart();
            if (mode != FaultMode::PowerCut) {
                expect_whole(*ops);
                continue;
            }
            // The recovery open loses power too, at every one of its calls.
            bool recovered = false;
            for (std::uint64_t j = 1; !recovered; ++j) {
                SCOPED_TRACE(testing::Message() << "recovery call " << j);
                // The copy keeps the disk as the first cut left it, so each j starts its recovery
                // from the same state. With k at 3, recovery is cut at call 1, then 2, and so on,
                // from what the third call left.
                auto again = ops->clone();
                again->fail_call(j, FaultMode::PowerCut);
                (void)open_wallet_migrating(path, key, *again);
                recovered = !again->fired();
                again->restart();
                expect_whole(*again);
            }
        }
    }
}

// Saves made after a conversion must survive a power cut, so the conversion itself has to be on
// the disk before the converted Wallet is handed out.
TEST(Migration, SavesAfterAConversionSurviveAPowerCut) {
    auto key = random_key32();
    FakeFileOps ops;
    ops.poke("/data/vault", single_file_wallet(key, kSmallItems));
    auto vault = open_wallet_migrating("/data/vault", key, ops).value();
    // Neither call takes file ops, so the test relies on the vault still writing through the fake
    // it was opened with.
    ASSERT_TRUE(vault_put(vault, key, 50, 0, "wallet/bookmarks", to_bytes("saved later")));
    ASSERT_TRUE(vault_save(vault, key));
    ops.power_cut();
    auto reopened = open_wallet_migrating("/data/vault", key, ops).value();
    // Id 50 is not in kSmallItems, so converting the old file a second time could not bring it
    // back.
    EXPECT_TRUE(reopened.index.contains(50));
}
