/*
 * Checks how a vault goes to its folder and comes back, what opening repairs or refuses, and how
 * the index is encoded. Pending changes live in the opened vault until a save writes new item
 * files and an index naming them, or a discard drops them; opening trusts the index to say which
 * files belong. Tests on real folders damage files by hand, while those on fake file operations
 * make chosen calls fail. Two of them compare the vault with a separate picture of its contents, a
 * snapshot or a plain map.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "support/fake_file_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "base/text.hpp"
#include "wallet/vault.hpp"

using namespace orva::core;
using namespace orva::test;
namespace fs = std::filesystem;

namespace {

// Copies into an ordinary byte vector so that contents can be compared with hand-made bytes.
Bytes plain(const SecretBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Lists files and subfolders of one level. The sort is needed because a directory iterator gives
// no fixed order, and the tests compare whole lists.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// What a Vault holds: every item's name, class and content, and the save counter.
struct Snapshot {
    std::uint64_t counter = 0;
    std::map<std::uint32_t, std::tuple<std::string, ItemClass, Bytes>> items;
    // Generations are left out of the comparison on purpose of content: two vaults with the same
    // items and counter are equal whatever generation their files carry.
    bool operator==(const Snapshot&) const = default;
};

// Reads each item in full, so taking a snapshot also proves that the items can be opened with this
// key. Pending puts and deletes are included, but the counter is that of the last save.
Snapshot snapshot(const Vault& vault, const WalletKey& key) {
    Snapshot s;
    s.counter = vault.save_counter;
    for (const auto& [id, item_class] : vault_item_ids(vault)) {
        auto item = vault_read(vault, key, id).value();
        s.items[id] = {item.name, item.item_class, plain(item.data)};
    }
    return s;
}

}  // namespace

TEST(VaultOpen, NewFolderGivesAnEmptyVault) {
    TempDir dir;
    auto key = random_key32();
    // Neither "deep" nor "vault" exists yet, so opening has to create the parents as well.
    auto folder = dir / "deep" / "vault";
    auto vault = vault_open(folder, key).value();
    EXPECT_TRUE(fs::is_directory(folder / "items"));
    EXPECT_EQ(vault.save_counter, 0u);
    // Generations start at 1, so generation 0 is free for the test below that plants an old item
    // file.
    EXPECT_EQ(vault.next_generation, 1u);
    EXPECT_TRUE(vault.index.empty());
    ASSERT_TRUE(vault_save(vault, key));
    // An index without entries is the smallest valid one, which ties the constant to what a save
    // really writes.
    EXPECT_EQ(fs::file_size(folder / "index.orv"), kMinIndexFileSize);
    EXPECT_EQ(vault_open(folder, key)->save_counter, 1u);
}

TEST(VaultOpen, SaveAndReopenOnDisk) {
    TempDir dir;
    auto key = random_key32();
    auto folder = dir / "vault";
    auto vault = vault_open(folder, key).value();
    ASSERT_TRUE(vault_put(vault, key, 1, 1, "wallet/logins", to_bytes("logins")));
    // Three MiB and five bytes, large enough that the range read below lies well inside the item.
    ASSERT_TRUE(vault_put(vault, key, 2, 0, "wallet/cookies", Bytes(3 * 1'048'576 + 5, 7)));
    // An item without data still gets its own file, which is why three files are expected.
    ASSERT_TRUE(vault_put(vault, key, 3, 5, "briefcase/ñ.txt", {}));
    ASSERT_TRUE(vault_save(vault, key));
    auto before = snapshot(vault, key);
    // Exactly these two names also means that no temporary file was left behind.
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"index.orv", "items"}));
    EXPECT_EQ(listing(folder / "items").size(), 3u);

    auto reopened = vault_open(folder, key).value();
    EXPECT_EQ(snapshot(reopened, key), before);
    // Ranges are read from the item file on disk.
    EXPECT_EQ(plain(vault_read_range(reopened, key, 2, 1'048'570, 10).value()), Bytes(10, 7));
    EXPECT_EQ(reopened.index, vault.index);
    // The three puts took generations 1, 2 and 3, so the next is 4, worked out again on opening.
    EXPECT_EQ(reopened.next_generation, 4u);

    // Rewrite one item, delete another: one file each remains for the survivors.
    ASSERT_TRUE(vault_put(reopened, key, 1, 1, "wallet/logins", to_bytes("logins v2")));
    ASSERT_TRUE(vault_delete(reopened, 2));
    ASSERT_TRUE(vault_save(reopened, key));
    // The rewrite of item 1 took generation 4 and its file of generation 1 is gone. Item 3 was not
    // touched and keeps generation 3, so a save does not rewrite unchanged items.
    EXPECT_EQ(listing(folder / "items"), (std::vector<std::string>{item_file_name(1, 4), item_file_name(3, 3)}));
    auto again = vault_open(folder, key).value();
    EXPECT_EQ(again.save_counter, 2u);
    EXPECT_EQ(plain(vault_read(again, key, 1)->data), to_bytes("logins v2"));
    EXPECT_EQ(vault_read(again, key, 2).error(), CoreError::rejected("no such item"));
}

// Generation 3 belongs to an item deleted before it was ever saved, and the rewrite of item 1
// takes 4. The reopened vault continues at 5, so no file name already used by this vault is given
// out again.
TEST(VaultOpen, NextGenerationCountsDeletedHighGenerations) {
    TempDir dir;
    auto key = random_key32();
    auto vault = vault_open(dir / "v", key).value();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "a", {}));  // generation 1
    ASSERT_TRUE(vault_put(vault, key, 2, 0, "b", {}));  // generation 2
    ASSERT_TRUE(vault_save(vault, key));
    ASSERT_TRUE(vault_put(vault, key, 3, 0, "c", {}));  // generation 3
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "a", {}));  // generation 4
    vault_delete(vault, 3);
    ASSERT_TRUE(vault_save(vault, key));
    EXPECT_EQ(vault_open(dir / "v", key)->next_generation, 5u);
    // A save with nothing pending still raises the counter and removes files of deleted items.
    vault_delete(vault, 2);
    ASSERT_TRUE(vault_save(vault, key));
    EXPECT_EQ(listing(dir / "v" / "items"), std::vector<std::string>{item_file_name(1, 4)});
    // Three saves in total, each raising the counter by one whatever it had to write.
    EXPECT_EQ(vault_open(dir / "v", key)->save_counter, 3u);
}

TEST(VaultOpen, LeftoversAreRemovedSubfoldersKept) {
    TempDir dir;
    auto key = random_key32();
    auto folder = dir / "vault";
    auto vault = vault_open(folder, key).value();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/a", to_bytes("a")));
    ASSERT_TRUE(vault_save(vault, key));
    // Plants what an interrupted save could leave: half-written temporary files, and an item file
    // of a generation the index does not name.
    write_bytes(folder / "index.orv.tmp", to_bytes("half"));
    write_bytes(folder / "items" / (item_file_name(2, 9) + ".tmp"), to_bytes("half"));
    write_bytes(folder / "items" / item_file_name(1, 0), to_bytes("old"));
    // The byte 0xFF makes this name invalid UTF-8. Cleaning up must cope with names that cannot be
    // turned into text.
    write_bytes(folder / "items" / "stray\xFF", to_bytes("x"));
    // Only files are cleaned up; a subfolder is kept even though the index knows nothing of it.
    fs::create_directory(folder / "items" / "keep");
    auto reopened = vault_open(folder, key);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"index.orv", "items"}));
    EXPECT_EQ(listing(folder / "items"), (std::vector<std::string>{item_file_name(1, 1), "keep"}));
}

// Each case starts from a fresh, soundly saved vault and does one kind of damage. The exact error
// matters, because it tells a lost file, a malformed one and a failed decryption apart.
TEST(VaultOpen, DamagedFolders) {
    auto key = random_key32();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        CoreError error;
    };
    // In each case item 1 is put first and so has generation 1, and item 2 has generation 2; the
    // file names rely on that order.
    auto first_item = [](const fs::path& folder) { return folder / "items" / item_file_name(1, 1); };
    const Case cases[] = {
        {"item file deleted", [&](const fs::path& f) { fs::remove(first_item(f)); },
         CoreError::rejected("vault damaged: an item is missing")},
        {"item file cut", [&](const fs::path& f) { fs::resize_file(first_item(f), fs::file_size(first_item(f)) - 1); },
         CoreError::rejected("item file has the wrong length")},
        {"item file of another id",
         [&](const fs::path& f) {
             // Both items hold one byte, so the copied file has the right length and only the
             // comparison with the index can notice the swap.
             fs::copy_file(f / "items" / item_file_name(2, 2), first_item(f), fs::copy_options::overwrite_existing);
         },
         CoreError::rejected("item file does not match the index")},
        {"index too short", [](const fs::path& f) { write_bytes(f / "index.orv", to_bytes("ORVX")); },
         CoreError::format()},
        {"index wrong magic",
         [](const fs::path& f) {
             auto b = read_bytes(f / "index.orv");
             b[0] = 'X';
             write_bytes(f / "index.orv", b);
         },
         CoreError::format()},
        {"index box too short",
         [](const fs::path& f) { write_bytes(f / "index.orv", to_bytes("ORVX1" + std::string(39, 'a'))); },
         CoreError::format()},
        {"index byte changed",
         [](const fs::path& f) {
             auto b = read_bytes(f / "index.orv");
             // Byte 40 lies behind the five-byte magic, in the sealed part. The shape stays right,
             // so the error comes from the decryption and not from the format.
             b[40] ^= 1;
             write_bytes(f / "index.orv", b);
         },
         CoreError::crypto()},
        {"index removed", [](const fs::path& f) { fs::remove(f / "index.orv"); },
         CoreError::rejected("vault damaged: the index is missing")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto folder = dir / "vault";
        auto vault = vault_open(folder, key).value();
        ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/a", to_bytes("a")));
        ASSERT_TRUE(vault_put(vault, key, 2, 0, "wallet/b", to_bytes("b")));
        ASSERT_TRUE(vault_save(vault, key));
        c.damage(folder);
        // Listed after the damage and compared after the failed opening: a vault that cannot be
        // opened must not have its files cleaned up, since they may be all that is left to
        // recover.
        auto files_before = listing(folder / "items");
        EXPECT_EQ(vault_open(folder, key).error(), c.error) << c.what;
        EXPECT_EQ(listing(folder / "items"), files_before) << c.what;
    }
    // Opening with another key.
    TempDir dir;
    auto vault = vault_open(dir / "v", key).value();
    ASSERT_TRUE(vault_save(vault, key));
    // A wrong key gives the same error as a changed index byte; the sealed index cannot tell which
    // of the two it was.
    EXPECT_EQ(vault_open(dir / "v", random_key32()).error(), CoreError::crypto());
}

TEST(VaultOpen, ItemFileGoneAfterOpening) {
    TempDir dir;
    auto key = random_key32();
    auto vault = vault_open(dir / "v", key).value();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/a", to_bytes("a")));
    ASSERT_TRUE(vault_save(vault, key));
    // The vault was opened and saved while the file existed, so this shows that reads go to the
    // disk each time and report a loss met later in the same words as opening does.
    fs::remove(dir / "v" / "items" / item_file_name(1, 1));
    EXPECT_EQ(vault_read(vault, key, 1).error(), CoreError::rejected("vault damaged: an item is missing"));
    EXPECT_EQ(vault_read_range(vault, key, 1, 0, 1).error(), CoreError::rejected("vault damaged: an item is missing"));
}

// Item files without an index mean a lost index, not a new vault. Treating the folder as new would
// make those files look like leftovers to be deleted.
TEST(VaultOpen, FolderWithoutIndexDeletesNothing) {
    TempDir dir;
    auto key = random_key32();
    auto folder = dir / "vault";
    fs::create_directories(folder / "items");
    write_bytes(folder / "items" / item_file_name(1, 1), to_bytes("someone's item"));
    EXPECT_EQ(vault_open(folder, key).error(), CoreError::rejected("vault damaged: the index is missing"));
    EXPECT_EQ(read_bytes(folder / "items" / item_file_name(1, 1)), to_bytes("someone's item"));
    // An empty items folder is a new Wallet.
    fs::remove(folder / "items" / item_file_name(1, 1));
    EXPECT_TRUE(vault_open(folder, key));
}

TEST(VaultIndex, PlaintextLimits) {
    auto entries = VaultIndex{{1, IndexEntry{"wallet/a", 5, 2, 1}}, {7, IndexEntry{"", kMaxItemSize, 3, 0}}};
    // Twelve bytes of header, eight for the counter and four for the count, come before the
    // entries. An entry has 23 fixed bytes followed by its name, so the first takes 23 + 8 = 31
    // bytes and the second starts at byte 43. The offsets in the cases below are built from these
    // numbers.
    auto good = encode_index_plaintext(9, entries);
    auto decoded = decode_index_plaintext(good).value();
    EXPECT_EQ(decoded.save_counter, 9u);
    // The second entry has exactly the largest permitted size, so the limit itself is accepted.
    EXPECT_EQ(decoded.entries, entries);
    // Changes a fresh copy of the good bytes, so a case fails only because of its own edit.
    auto with = [&](auto change) {
        Bytes bytes(good.begin(), good.end());
        change(bytes);
        return bytes;
    };
    // The count is stored with its highest byte first: 00 0F 42 41 is 1,000,001, one over the
    // limit.
    Bytes count_over(12, 0);
    count_over[8] = 0x00;
    count_over[9] = 0x0F;
    count_over[10] = 0x42;
    count_over[11] = 0x41;  // 1,000,001
    // The duplicate case edits byte 12 + 23 + 8 + 3 = 46, the last byte of the second id, turning
    // 7 into 1. Ids have to be unique because the decoded index is a map, in which one of two
    // equal ids would silently be lost.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"11 bytes", Bytes(11, 0)},
        {"count over a million", count_over},
        {"trailing byte", with([](Bytes& b) { b.push_back(0); })},
        {"entry cut short", with([](Bytes& b) { b.pop_back(); })},
        {"count says three", with([](Bytes& b) { b[11] = 3; })},
        {"duplicate id", with([](Bytes& b) { b[12 + 23 + 8 + 3] = 1; })},
        {"size over 1 GiB", with([](Bytes& b) {
             b[12 + 13 + 3] = 0x40;
             b[12 + 13 + 7] = 1;
         })},
        {"name not UTF-8", with([](Bytes& b) { b[12 + 23] = 0xFF; })},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_index_plaintext(c.bytes).error(), CoreError::format()) << c.what;
    // Twelve zero bytes are a complete header with counter 0 and no entries, one byte more than
    // the refused 11.
    Bytes empty(12, 0);
    EXPECT_TRUE(decode_index_plaintext(empty));
}

// A save encodes only the changed entries and copies the rest of the saved encoding: the result
// must be byte for byte what encoding the whole index gives, wherever the changes fall and
// whatever they do to the entries' lengths.
TEST(VaultIndex, ReencodingTheChangedEntriesMatchesAFullEncoding) {
    // Size and class are derived from the generation, so entries made with different generations
    // differ in several fields and a wrongly copied entry stands out.
    auto entry = [](std::string name, std::uint64_t generation) {
        return IndexEntry{std::move(name), generation * 3, generation, static_cast<std::uint8_t>(generation % 7)};
    };
    VaultIndex start;
    // The names have id % 4 letters, so ids 2, 3 and 5 get 2, 3 and 1. Uneven lengths make the
    // start of each entry depend on the ones before it.
    for (std::uint32_t id : {2u, 3u, 5u, 8u, 13u, 21u}) start[id] = entry(std::string(id % 4, 'n'), id);
    struct Case {
        const char* what;
        VaultIndex from;
        std::map<std::uint32_t, std::optional<IndexEntry>> changes;  // nullopt deletes
    } cases[] = {
        {"nothing changed", start, {}},
        {"a longer name in the middle", start, {{8, entry("a much longer name", 40)}}},
        {"a shorter name first, a longer last", start, {{2, entry("", 41)}, {21, entry("wallet/x/y/z", 42)}}},
        {"new ids before, between and after",
         start,
         {{1, entry("one", 43)}, {4, entry("four", 44)}, {99, entry("last", 45)}}},
        {"the first and last deleted", start, {{2, std::nullopt}, {21, std::nullopt}}},
        {"everything deleted",
         start,
         {{2, std::nullopt},
          {3, std::nullopt},
          {5, std::nullopt},
          {8, std::nullopt},
          {13, std::nullopt},
          {21, std::nullopt}}},
        {"delete, replace and add side by side",
         start,
         {{3, std::nullopt}, {4, entry("", 46)}, {5, entry("five again", 47)}, {6, entry("six", 48)}}},
        {"a changed id that was never there", start, {{7, std::nullopt}}},
        {"from empty", {}, {{7, entry("seven", 49)}, {9, entry("", 50)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto now = c.from;
        std::set<std::uint32_t> changed;
        for (const auto& [id, change] : c.changes) {
            // Deleted ids are listed as well; for those the function finds no entry in the new
            // index, which is how it learns of the deletion. Id 7 in one case is in neither index
            // and must have no effect.
            changed.insert(id);
            if (change) {
                now[id] = *change;
            } else {
                now.erase(id);
            }
        }
        auto from = encode_index(c.from);
        EncodedIndex out;
        // A spare that held a larger index before, as after a save that deleted many items.
        out.plaintext.assign(500, 0xEE);
        out.ids.assign(30, 77);
        reencode_index(from, now, changed, out);
        // Encoding an index takes no counter; sealing is given it. The plaintext can therefore be
        // compared with a full encoding for counter 4 only after this call.
        ASSERT_TRUE(seal_encoded_index(random_key32(), 4, out));
        EXPECT_EQ(plain(out.plaintext), plain(encode_index_plaintext(4, now)));
        // Where each entry starts is kept right too, for the save after this one.
        auto whole = encode_index(now);
        EXPECT_EQ(out.ids, whole.ids);
        EXPECT_EQ(out.starts, whole.starts);
        // The source is still the encoding of the last save and has to stay unchanged, so that a
        // save that fails afterwards can be tried again from it.
        EXPECT_EQ(plain(from.plaintext), plain(encode_index(c.from).plaintext));
    }
}

// The sealed bytes of an encoded index open as that index under the same key.
TEST(VaultIndex, SealedEncodingOpens) {
    auto key = random_key32();
    auto entries = VaultIndex{{1, IndexEntry{"wallet/a", 5, 2, 1}}, {9, IndexEntry{"wallet/bb", 0, 3, 4}}};
    // Goes through the same two steps as a save, encoding and then sealing, and checks the result
    // with the function that reads an index.
    auto encoded = encode_index(entries);
    ASSERT_TRUE(seal_encoded_index(key, 12, encoded));
    auto opened = open_index(key, encoded.sealed).value();
    EXPECT_EQ(opened.save_counter, 12u);
    EXPECT_EQ(opened.entries, entries);
    EXPECT_EQ(open_index(random_key32(), encoded.sealed).error(), CoreError::crypto());
}

// The strongest property of the Vault: whatever call of a save fails, and whether the process
// only gets an error, dies, or loses power, the folder opens to the state before the save or the
// state after it, and only the item files the index names remain.
TEST(VaultSave, EveryFailingCallLeavesBeforeOrAfter) {
    auto key = random_key32();
    // Splits each scenario at the point where the fault is armed, so failures hit only the save
    // being tested. An ASSERT inside these functions leaves only that function, not the whole
    // test.
    struct Scenario {
        const char* what;
        std::function<void(Vault&)> setup;   // saved before the fault is armed
        std::function<void(Vault&)> change;  // saved with the fault armed
    };
    // The first scenario has no earlier save to fall back on. Since a folder with item files but
    // no index is refused on opening, its save must not leave that combination behind at any call.
    // The second mixes all three kinds of change, and the third writes no new item file at all.
    const Scenario scenarios[] = {
        {"first save of a new Wallet", [](Vault&) {},
         [&](Vault& v) {
             ASSERT_TRUE(vault_put(v, key, 1, 0, "wallet/a", to_bytes("a1")));
             ASSERT_TRUE(vault_put(v, key, 2, 1, "wallet/b", Bytes(1'048'577, 2)));
         }},
        {"rewrite, delete and add",
         [&](Vault& v) {
             ASSERT_TRUE(vault_put(v, key, 1, 0, "wallet/a", to_bytes("a1")));
             ASSERT_TRUE(vault_put(v, key, 2, 1, "wallet/b", to_bytes("b1")));
             ASSERT_TRUE(vault_save(v, key));
         },
         [&](Vault& v) {
             ASSERT_TRUE(vault_put(v, key, 1, 0, "wallet/a", to_bytes("a2")));
             ASSERT_TRUE(vault_delete(v, 2));
             ASSERT_TRUE(vault_put(v, key, 3, 5, "briefcase/c", to_bytes("c1")));
         }},
        {"deletes only",
         [&](Vault& v) {
             ASSERT_TRUE(vault_put(v, key, 1, 0, "wallet/a", to_bytes("a1")));
             ASSERT_TRUE(vault_put(v, key, 2, 1, "wallet/b", to_bytes("b1")));
             ASSERT_TRUE(vault_save(v, key));
         },
         [&](Vault& v) { ASSERT_TRUE(vault_delete(v, 1)); }},
    };
    const fs::path folder = "/data/vault";
    for (const auto& scenario : scenarios) {
        for (auto mode : {FaultMode::Error, FaultMode::Crash, FaultMode::PowerCut}) {
            bool completed = false;
            // Moves the fault one call later each time until a save finishes without reaching it.
            // The number of calls is not written down, so the test follows by itself when a save
            // gains or loses steps.
            for (std::uint64_t k = 1; !completed; ++k) {
                SCOPED_TRACE(testing::Message() << scenario.what << ", mode " << int(mode) << ", call " << k);
                // Declared before the vault and so destroyed after it. The save below takes no
                // file operations as an argument, so it has to use the ones given at opening.
                FakeFileOps ops;
                ASSERT_TRUE(ops.make_folders("/data"));
                // Makes the parent folder durable first, so that a power cut tests the vault's own
                // steps and not this preparation.
                ASSERT_TRUE(ops.sync_folder("/"));
                auto vault = vault_open(folder, key, ops).value();
                scenario.setup(vault);
                auto before = snapshot(vault, key);
                scenario.change(vault);
                // Taken before the save, while the changes are only pending. A save adds one to
                // the counter and leaves the contents alone, hence the correction on the next
                // line.
                auto after = snapshot(vault, key);
                after.counter += 1;
                // Includes the pending changes; after a failed save they must still be there,
                // ready for another attempt.
                auto unsaved = vault.index;

                // Armed only after both snapshots, whose reads would otherwise use up calls.
                ops.fail_call(k, mode);
                auto saved = vault_save(vault, key);
                // If the fault never fired, the save made fewer than k calls and each of them has
                // been tried, so this round is the last.
                completed = !ops.fired();
                if (!saved) {
                    // A failed save changes nothing in memory.
                    EXPECT_EQ(vault.index, unsaved);
                    EXPECT_EQ(vault.save_counter, before.counter);
                }
                // Only a plain error leaves a running process that could try again; after a crash
                // or a power cut the vault in memory would be gone. The failed attempt did not
                // raise the counter, so the second save still ends in the state called after.
                if (mode == FaultMode::Error && !saved) {
                    // The same Vault saves fine once the fault has passed.
                    ASSERT_TRUE(vault_save(vault, key));
                    // Marks the save as successful, so that the check below demands the new state
                    // and no longer accepts the old one.
                    saved = {};
                }
                ops.restart();
                auto reopened = vault_open(folder, key, ops);
                ASSERT_TRUE(reopened) << reopened.error().debug();
                auto now = snapshot(*reopened, key);
                EXPECT_TRUE(now == before || now == after);
                // Once success was reported the old state is no longer good enough, not even after
                // a power cut.
                if (saved) {
                    EXPECT_EQ(now, after);
                }
                std::set<std::string> named;
                for (const auto& [id, entry] : reopened->index) named.insert(item_file_name(id, entry.generation));
                // Listed after the reopening, which is allowed to remove leftovers. An unfinished
                // save may leave extra files until then, but not longer.
                auto files = ops.names(folder / "items");
                EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named);
            }
        }
    }
}

// Opening checks the head of every item file, a few runs of them at once, and still reports the
// damage of the lowest id first, whatever run met it.
TEST(VaultOpen, ManyItemsReportTheLowestDamagedId) {
    TempDir dir;
    auto key = random_key32();
    auto folder = dir / "vault";
    {
        auto vault = vault_open(folder, key).value();
        // Ids are put in rising order into a new vault, so each item's generation equals its id.
        // The file names below are built from that.
        for (std::uint32_t id = 1; id <= 2100; ++id) ASSERT_TRUE(vault_put(vault, key, id, 0, "wallet/i", Bytes(3, 1)));
        ASSERT_TRUE(vault_save(vault, key));
    }
    auto file = [&](std::uint32_t id) { return folder / "items" / item_file_name(id, id); };
    // Read before any damage is done, so that the files can be put back one at a time.
    const auto originals = std::map<std::uint32_t, Bytes>{
        {700, read_bytes(file(700))}, {1500, read_bytes(file(1500))}, {2050, read_bytes(file(2050))}};
    auto wrapped_key_flipped = originals.at(700);
    // One changed bit leaves the length of the file as it was, so the damage shows up as a crypto
    // error and not as a wrong length.
    wrapped_key_flipped[50] ^= 1;
    write_bytes(file(700), wrapped_key_flipped);
    fs::resize_file(file(1500), fs::file_size(file(1500)) + 1);
    write_bytes(file(2050), Bytes(originals.at(2050).begin(), originals.at(2050).begin() + 28));
    // The steps build on each other: each restores the lowest damaged item, so the next one has to
    // be reported. With 700 repaired it is 1500, and with 1500 repaired it is 2050.
    struct Step {
        const char* what;
        std::uint32_t restore;
        CoreError error;
    } steps[] = {
        {"wrapped key of 700", 0, CoreError::crypto()},
        {"length of 1500", 700, CoreError::rejected("item file has the wrong length")},
        {"2050 shorter than a header", 1500, CoreError::format()},
    };
    for (const auto& step : steps) {
        // Id 0 stands for restoring nothing; the items here start at 1.
        if (step.restore) write_bytes(file(step.restore), originals.at(step.restore));
        EXPECT_EQ(vault_open(folder, key).error(), step.error) << step.what;
    }
    write_bytes(file(2050), originals.at(2050));
    // With the last file restored the whole vault opens, which shows that the failed openings
    // changed nothing.
    EXPECT_EQ(vault_open(folder, key)->index.size(), 2100u);
    // Another Wallet's key fails at the index, before any head.
    EXPECT_EQ(vault_open(folder, random_key32()).error(), CoreError::crypto());
}

// Saves and discards look only at the ids changed since the last save; after every step the
// saved index, the store and a reopened folder must agree with a plain model of the items.
TEST(VaultSave, ChangedItemsAloneKeepEverythingInStep) {
    auto key = random_key32();
    enum class Op { Put, Delete, Save, Discard };
    struct Step {
        Op op;
        std::uint32_t id = 0;
        const char* data = "";
    };
    // Covers the awkward orders. Item 4 is added and deleted between two saves and must leave no
    // file, item 3 is deleted and put again before a save, and one save follows directly on a
    // discard. The items left at the end are 1 with "a2" and 3 with "c3".
    const Step steps[] = {
        {Op::Put, 1, "a1"}, {Op::Put, 2, "b1"}, {Op::Put, 3, "c1"}, {Op::Save},      {Op::Put, 1, "a2"},
        {Op::Delete, 2},    {Op::Put, 4, "d1"}, {Op::Delete, 4},    {Op::Save},      {Op::Put, 3, "c2"},
        {Op::Delete, 1},    {Op::Put, 5, "e1"}, {Op::Discard},      {Op::Save},      {Op::Delete, 3},
        {Op::Put, 3, "c3"}, {Op::Put, 2, "b2"}, {Op::Save},         {Op::Delete, 1}, {Op::Put, 1, "a3"},
        {Op::Delete, 1},    {Op::Discard},      {Op::Delete, 2},    {Op::Save},
    };
    // Runs the same steps on both kinds of store, since saving and discarding must behave alike
    // for each.
    for (bool on_disk : {true, false}) {
        SCOPED_TRACE(on_disk ? "disk" : "memory");
        FakeFileOps ops;
        const fs::path folder = "/data/vault";
        auto vault = on_disk ? vault_open(folder, key, ops).value() : vault_new_in_memory();
        // The model: current follows each put and delete, and saved is the copy that a discard
        // goes back to.
        std::map<std::uint32_t, Bytes> saved, current;
        for (const auto& step : steps) {
            switch (step.op) {
                case Op::Put:
                    ASSERT_TRUE(vault_put(vault, key, step.id, 0, "wallet/x", to_bytes(step.data)));
                    current[step.id] = to_bytes(step.data);
                    break;
                // Deleting reports whether the item existed, and erasing from the model gives the
                // same answer as a count of 0 or 1.
                case Op::Delete: EXPECT_EQ(vault_delete(vault, step.id), current.erase(step.id) == 1); break;
                case Op::Discard:
                    vault_discard_changes(vault);
                    current = saved;
                    // A discard must bring back the old generations as well as the old contents,
                    // or the index would name files that do not exist.
                    EXPECT_EQ(vault.index, vault.saved_index);
                    break;
                case Op::Save:
                    ASSERT_TRUE(vault_save(vault, key));
                    saved = current;
                    EXPECT_EQ(vault.index, vault.saved_index);
                    // This variable is declared without braces, which compiles only while Save is
                    // the last case; another case after it would jump past the initialization.
                    std::set<std::string> named;
                    for (const auto& [id, entry] : vault.index) named.insert(item_file_name(id, entry.generation));
                    if (on_disk) {
                        // Listed before the reopening, whose cleaning up could hide leftovers. The
                        // save itself must have removed the files that are no longer named.
                        auto files = ops.names(folder / "items");
                        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named);
                        auto reopened = vault_open(folder, key, ops).value();
                        EXPECT_EQ(reopened.index, vault.index);
                    } else {
                        std::set<std::string> stored;
                        // The memory store keys its files by id and generation, so the same names
                        // can be built from it and compared with the index.
                        for (const auto& [pair, bytes] : std::get<MemoryStore>(vault.store).files)
                            stored.insert(item_file_name(pair.first, pair.second));
                        EXPECT_EQ(stored, named);
                    }
                    break;
            }
            // Runs after each step, not only after saves, so a pending change that is lost or
            // shown wrongly is caught at the step that caused it.
            std::map<std::uint32_t, Bytes> now;
            for (const auto& [id, item_class] : vault_item_ids(vault))
                now[id] = plain(vault_read(vault, key, id)->data);
            EXPECT_EQ(now, current);
        }
    }
}
