/*
 * Checks the sealed item file format first, then the vault that keeps such files. The file tests
 * seal a byte pattern, read it back, and damage chosen bytes to see which error comes out. The
 * vault tests run on the memory store: a put seals the item into a pending file under a new
 * generation, a save moves it to the store, and a read finds the bytes in whichever of the two
 * holds them. Random keys are made per test, so results depend on sizes, offsets and errors, not
 * on fixed ciphertext.
 */
#include "wallet/vault.hpp"

#include <set>

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "base/bytes.hpp"

using namespace orva::core;

namespace {

Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes data(size);
    // The product i * 31 repeats every 256 bytes, so without i >> 20 all 1 MiB chunks would hold
    // the same data and a mixed-up chunk would go unnoticed. With seed 1, byte 0 is 1 and byte
    // 1,048,576 is 2.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 20));
    return data;
}

// Copies the decrypted bytes into ordinary Bytes, so that they compare directly with the expected
// data.
Bytes plain(const SecretBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

/// The sealed file of `id` as the memory store keeps it after a save.
Bytes& stored_file(Vault& vault, std::uint32_t id) {
    auto& memory = std::get<MemoryStore>(vault.store);
    // Uses the generation in the current index, so the item must have been saved since its last
    // put; otherwise the file is still pending and at() throws.
    return memory.files.at({id, vault.index.at(id).generation});
}

constexpr std::uint64_t MiB = 1'048'576;

}  // namespace

TEST(ItemFile, LengthsFollowTheChunking) {
    struct Case {
        std::uint64_t size;
        std::uint64_t chunks;
        std::uint64_t length;
    } cases[] = {
        {0, 1, 143},
        {1, 1, 144},
        {MiB, 1, 103 + MiB + 40},
        {MiB + 1, 2, 103 + MiB + 1 + 80},
        {kMaxItemSize, 1024, 103 + kMaxItemSize + 40 * 1024},
    };
    // A file is a 103-byte header plus 40 bytes for each chunk on top of the data. An empty item
    // still has one chunk, 103 + 40 = 143, and one byte past 1 MiB adds a second, hence 80.
    for (const auto& c : cases) {
        EXPECT_EQ(item_chunk_count(c.size), c.chunks) << c.size;
        EXPECT_EQ(item_file_length(c.size), c.length) << c.size;
    }
    // The id takes 8 hexadecimal digits and the generation 16, so 42 becomes 0000002a. The fixed
    // width makes text order follow id order, which the binary search in vault_open needs.
    EXPECT_EQ(item_file_name(42, 7), "0000002a-0000000000000007.ori");
    EXPECT_EQ(item_file_name(0xFFFFFFFF, 0x0123456789abcdef), "ffffffff-0123456789abcdef.ori");
}

TEST(ItemFile, FileLayoutAndRoundTrips) {
    auto key = random_key32();
    // The sizes sit on both sides of a chunk border: nothing, a short chunk, exactly one full
    // chunk, one byte more, and several chunks with a short last one.
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5}, MiB, MiB + 1, 3 * MiB + 17}) {
        auto data = pattern(size);
        auto file = seal_item_file(key, 42, 7, data).value();
        ASSERT_EQ(file.size(), item_file_length(size));
        // Header layout: magic at 0, id at 5, generation at 9, chunk size at 17, item size at 21,
        // wrapped key length at 29. The 72-byte wrapped key then fills 31 to 102, and chunk 0
        // starts at 103.
        EXPECT_EQ(as_text(ByteView(file).first(5)), "ORIT2");
        EXPECT_EQ(get_u32(file.data() + 5), 42u);
        EXPECT_EQ(get_u64(file.data() + 9), 7u);
        EXPECT_EQ(get_u32(file.data() + 17), MiB);
        EXPECT_EQ(get_u64(file.data() + 21), size);
        EXPECT_EQ(get_u16(file.data() + 29), 72u);
        MemoryItemSource source(file);
        EXPECT_EQ(plain(read_item_whole(key, 42, source, size, 7).value()), data) << size;
    }
}

TEST(ItemFile, EmptyItemIsOneLastChunk) {
    auto key = random_key32();
    auto file = seal_item_file(key, 1, 1, {}).value();
    ASSERT_EQ(file.size(), 143u);
    MemoryItemSource source(file);
    auto opened = open_item_file(key, source, 1, 1, 0).value();
    auto chunk = decrypt_item_chunk(opened, source, 0);
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->empty());
    // Opened with the last-chunk byte 0 the tag fails: the byte really is 1.
    Bytes aad(opened.header.begin(), opened.header.end());
    // A chunk's tag also covers the whole header and five more bytes, here four zeros for chunk 0
    // and then the last-chunk byte. Opening by hand needs exactly the same sequence.
    aad.insert(aad.end(), {0, 0, 0, 0, 1});
    EXPECT_TRUE(open_sealed(opened.item_key, ByteView(file).subspan(103), aad));
    aad.back() = 0;
    EXPECT_EQ(open_sealed(opened.item_key, ByteView(file).subspan(103), aad).error(), CoreError::crypto());
}

TEST(ItemFile, DamageIsRefused) {
    auto key = random_key32();
    auto data = pattern(2 * MiB + 3);
    auto good = seal_item_file(key, 9, 4, data).value();
    auto read = [&](const Bytes& file, std::uint32_t id, std::uint64_t generation, std::uint64_t size) {
        MemoryItemSource source(file);
        return read_item_whole(key, id, source, size, generation);
    };
    // Works on a copy, so each case carries one change to an otherwise good file.
    auto changed = [&](auto change) {
        Bytes file = good;
        change(file);
        return file;
    };
    const auto mismatch = CoreError::rejected("item file does not match the index");
    const auto wrong_length = CoreError::rejected("item file has the wrong length");
    std::uint64_t size = data.size();
    // The expected errors also fix the order of the checks. A size one too small is reported as a
    // mismatch with the header, not as a wrong length, and a 20-byte file is a format error
    // because it can't hold the header. The swapped chunks are both full and neither is the last,
    // so the length still fits and only authentication can catch them.
    struct Case {
        const char* what;
        Bytes file;
        std::uint32_t id;
        std::uint64_t generation;
        std::uint64_t size;
        CoreError error;
    } cases[] = {
        {"other id", good, 8, 4, size, mismatch},
        {"other generation", good, 9, 5, size, mismatch},
        {"other size", good, 9, 4, size - 1, mismatch},
        {"magic", changed([](Bytes& f) { f[4] = '1'; }), 9, 4, size, mismatch},
        {"chunk size", changed([](Bytes& f) { f[19] = 0x20; }), 9, 4, size, mismatch},
        {"wrapped length", changed([](Bytes& f) { f[30] = 71; }), 9, 4, size, CoreError::format()},
        {"wrapped key", changed([](Bytes& f) { f[60] ^= 1; }), 9, 4, size, CoreError::crypto()},
        {"one byte short", changed([](Bytes& f) { f.pop_back(); }), 9, 4, size, wrong_length},
        {"one byte more", changed([](Bytes& f) { f.push_back(0); }), 9, 4, size, wrong_length},
        {"header only", Bytes(good.begin(), good.begin() + 20), 9, 4, size, CoreError::format()},
        {"chunk byte", changed([](Bytes& f) { f[103 + MiB] ^= 1; }), 9, 4, size, CoreError::crypto()},
        {"chunks swapped", changed([](Bytes& f) {
             std::swap_ranges(f.begin() + 103, f.begin() + 103 + MiB + 40, f.begin() + 103 + MiB + 40);
         }),
         9, 4, size, CoreError::crypto()},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.file, c.id, c.generation, c.size).error(), c.error) << c.what;

    // Another generation's file under the same id and size: its header gives it away.
    auto other = seal_item_file(key, 9, 5, data).value();
    // This file is intact and sealed under the same key, so decryption alone wouldn't tell that it
    // is the wrong one.
    EXPECT_EQ(read(other, 9, 4, size).error(), mismatch);
    // A size no index can hold is refused before any length arithmetic.
    MemoryItemSource any(good);
    EXPECT_EQ(open_item_file(key, any, 9, 4, UINT64_MAX).error(), CoreError::format());
    EXPECT_EQ(open_item_file(key, any, 9, 4, kMaxItemSize + 1).error(), CoreError::format());
    // Another Wallet key.
    MemoryItemSource source(good);
    EXPECT_EQ(read_item_whole(random_key32(), 9, source, size, 4).error(), CoreError::crypto());
}

TEST(Vault, PutLimits) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    // 65535 bytes is the longest name accepted; the next line goes one byte over.
    EXPECT_TRUE(vault_put(vault, key, 1, 0, std::string(65535, 'n'), {}));
    EXPECT_EQ(vault_put(vault, key, 2, 0, std::string(65536, 'n'), {}).error(), CoreError::rejected("item too large"));
    // The byte 0xFF never occurs in UTF-8. Such a name must be refused at the put, since the index
    // reader would reject it after a save.
    EXPECT_EQ(vault_put(vault, key, 3, 0, "wallet/\xFF", {}).error(), CoreError::format());
    // Refused puts leave no entry behind; only id 1 is there.
    EXPECT_EQ(vault.index.size(), 1u);

    Bytes big(kMaxItemSize + 1, 0x5a);
    std::uint64_t generation = vault.next_generation;
    EXPECT_EQ(vault_put(vault, key, 4, 0, "big", big).error(), CoreError::rejected("item too large"));
    EXPECT_EQ(vault.next_generation, generation);  // refused before taking a generation
    ASSERT_TRUE(vault_put(vault, key, 4, 0, "big", ByteView(big).first(kMaxItemSize)));
    EXPECT_EQ(vault.pending_files.at(4).size(), item_file_length(kMaxItemSize));
    // Reads the last three bytes of the largest allowed item, from the pending file as nothing has
    // been saved.
    EXPECT_EQ(plain(vault_read_range(vault, key, 4, kMaxItemSize - 3, 3).value()), Bytes(3, 0x5a));
}

TEST(Vault, AMillionItemsIsFull) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    // Fills the index directly, with no files behind the entries. That is enough because vault_put
    // looks only at the number of entries and whether the id is present, and sealing this many
    // items would be slow.
    for (std::uint32_t id = 1; id <= kMaxVaultItems; ++id)
        vault.index.emplace_hint(vault.index.end(), id, IndexEntry{"x", 0, 1, 0});
    // Keeps the next generation above the 1 that the filled entries carry.
    vault.next_generation = 2;
    EXPECT_EQ(vault_put(vault, key, kMaxVaultItems + 1, 0, "new", {}).error(), CoreError::rejected("vault full"));
    // The limit applies to new ids only, so rewriting an existing item still works in a full
    // vault.
    EXPECT_TRUE(vault_put(vault, key, 500, 0, "rewritten", to_bytes("ok")));
    EXPECT_EQ(vault.index.size(), kMaxVaultItems);
}

TEST(Vault, RewriteBeforeSaveKeepsOnePendingFile) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 5, 1, "wallet/a", to_bytes("one")));
    ASSERT_TRUE(vault_put(vault, key, 5, 2, "wallet/b", to_bytes("two!")));
    EXPECT_EQ(vault.pending_files.size(), 1u);
    const auto& entry = vault.index.at(5);
    // The fields are name, size, generation and class. The first put took generation 1 and the
    // rewrite took 2, even though nothing was saved in between.
    EXPECT_EQ(entry, (IndexEntry{"wallet/b", 4, 2, 2}));
    auto item = vault_read(vault, key, 5).value();
    EXPECT_EQ(item.name, "wallet/b");
    EXPECT_EQ(item.item_class, 2);
    EXPECT_EQ(plain(item.data), to_bytes("two!"));
}

TEST(Vault, DiscardChangesUndoesUnsavedWork) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/kept", to_bytes("saved")));
    ASSERT_TRUE(vault_save(vault, key));
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/kept", to_bytes("changed")));
    ASSERT_TRUE(vault_put(vault, key, 2, 0, "wallet/new", to_bytes("unsaved")));
    EXPECT_EQ(plain(vault_read(vault, key, 2)->data), to_bytes("unsaved"));
    // Offset 2, length 3 of "unsaved" is "sav".
    EXPECT_EQ(plain(vault_read_range(vault, key, 2, 2, 3).value()), to_bytes("sav"));
    auto generation = vault.next_generation;
    vault_discard_changes(vault);
    EXPECT_EQ(vault_read(vault, key, 2).error(), CoreError::rejected("no such item"));
    // The discarded put had reached only the pending files, so the stored file of generation 1 is
    // untouched and the restored entry names it again.
    EXPECT_EQ(plain(vault_read(vault, key, 1)->data), to_bytes("saved"));
    // The three puts used generations 1 to 3, and the counter stays at 4. Going back would let a
    // number already used for discarded bytes name different ones.
    EXPECT_EQ(vault.next_generation, generation);
    EXPECT_TRUE(vault.pending_files.empty());
}

TEST(Vault, RangeReads) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    // Longer than kMaxRangeLength + 1, so the case one byte over that limit still lies inside the
    // item and fails because of the limit alone.
    auto data = pattern(6 * MiB + 10);
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "briefcase/film", data));
    const std::uint64_t size = data.size();
    const auto outside = CoreError::rejected("range outside the item");
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        bool ok;
    } cases[] = {
        {0, 0, false},
        {0, 1, true},
        {0, kMaxRangeLength, true},
        {0, kMaxRangeLength + 1, false},
        {MiB - 1, 2, true},                // last byte of chunk 0, first of chunk 1
        {MiB / 2, kMaxRangeLength, true},  // spans five chunks
        {size - 10, 10, true},             // ends exactly at the size
        {size - 10, 11, false},            // one past it
        {size, 1, false},
        {UINT64_MAX, 1, false},  // offset + length overflows
        {UINT64_MAX - 2, 3, false},
    };
    // In the last two cases offset + length wraps round to 0, so a plain comparison of the sum
    // with the size would let them through.
    for (const auto& c : cases) {
        auto got = vault_read_range(vault, key, 1, c.offset, c.length);
        if (!c.ok) {
            EXPECT_EQ(got.error(), outside) << c.offset << "+" << c.length;
            continue;
        }
        ASSERT_TRUE(got) << c.offset << "+" << c.length;
        EXPECT_EQ(plain(*got), Bytes(data.begin() + c.offset, data.begin() + c.offset + c.length));
    }
    EXPECT_EQ(vault_read_range(vault, key, 2, 0, 1).error(), CoreError::rejected("no such item"));
}

TEST(Vault, RangeInsideOneChunkOpensOnlyThatChunk) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    auto data = pattern(3 * MiB);
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "briefcase/f", data));
    ASSERT_TRUE(vault_save(vault, key));
    // Skips the header and all of chunk 0 (1 MiB + 40), then goes 100 bytes into chunk 1. The save
    // above is needed because the store holds no file before it.
    stored_file(vault, 1)[103 + MiB + 40 + 100] ^= 1;  // damage chunk 1
    EXPECT_TRUE(vault_read_range(vault, key, 1, 10, 100));
    EXPECT_TRUE(vault_read_range(vault, key, 1, 2 * MiB, MiB));
    // The byte asked for is not the damaged one, but a chunk's tag covers the whole chunk, so none
    // of it can be read.
    EXPECT_EQ(vault_read_range(vault, key, 1, MiB + 5, 1).error(), CoreError::crypto());
    EXPECT_EQ(vault_read(vault, key, 1).error(), CoreError::crypto());
}

TEST(Vault, MemoryStoreWithoutTheBytesHasNoSuchItem) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/x", to_bytes("x")));
    ASSERT_TRUE(vault_save(vault, key));
    // The save emptied the pending files, so the read has to go to the store, where the index
    // entry now leads to nothing.
    std::get<MemoryStore>(vault.store).files.clear();
    EXPECT_EQ(vault_read(vault, key, 1).error(), CoreError::rejected("no such item"));
}

TEST(Vault, ReadWithAnotherKeyIsCrypto) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/x", to_bytes("x")));
    // Pending files are sealed already at the put, so the key matters even before the first save.
    EXPECT_EQ(vault_read(vault, random_key32(), 1).error(), CoreError::crypto());
}

TEST(Vault, NextItemId) {
    auto key = random_key32();
    // Sets index entries directly, since next_item_id looks at nothing but the ids.
    auto ids = [](std::initializer_list<std::uint32_t> list) {
        auto vault = vault_new_in_memory();
        for (auto id : list) vault.index[id] = IndexEntry{"x", 0, 1, 0};
        return vault;
    };
    struct Case {
        Vault vault;
        std::uint32_t next;
    };
    Case cases[] = {
        {ids({}), 1},
        {ids({7}), 8},
        {ids({2, 7}), 8},
        {ids({0}), 1},
        {ids({0xFFFFFFFF}), 1},
        {ids({1, 2, 4, 0xFFFFFFFF}), 3},
        {ids({0, 1, 2, 3, 0xFFFFFFFF}), 4},
    };
    // Gaps are ignored while the highest id can still grow: {2, 7} gives 8. Only when 0xFFFFFFFF
    // is taken is the lowest gap from 1 searched: for {1, 2, 4, 0xFFFFFFFF} the candidate moves
    // from 1 to 3, and meeting 4 returns 3. Id 0 is skipped and never handed out.
    for (auto& c : cases) EXPECT_EQ(next_item_id(c.vault).value(), c.next);
    (void)key;
}

TEST(Vault, DeleteAndItemIds) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 5, 2, "wallet/history", {}));
    ASSERT_TRUE(vault_put(vault, key, 3, 0, "wallet/cookies", {}));
    ASSERT_TRUE(vault_put(vault, key, 9, 0, "wallet/sensitive", {}));
    using Ids = std::vector<std::pair<std::uint32_t, ItemClass>>;
    // Ordered by class, then by id within a class: the stable sort keeps the index's ascending
    // ids, so 9 in class 0 comes before 5 in class 2.
    EXPECT_EQ(vault_item_ids(vault), (Ids{{3, 0}, {9, 0}, {5, 2}}));
    EXPECT_FALSE(vault_delete(vault, 4));
    EXPECT_EQ(vault.index.size(), 3u);
    EXPECT_TRUE(vault_delete(vault, 9));
    EXPECT_EQ(vault_item_ids(vault), (Ids{{3, 0}, {5, 2}}));
    // A pending file must go together with its index entry, because a save looks up the generation
    // of each pending file in the index.
    EXPECT_FALSE(vault.pending_files.contains(9));
}

TEST(Vault, MemorySaveKeepsOnlyTheCurrentGenerations) {
    auto key = random_key32();
    auto vault = vault_new_in_memory();
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/a", to_bytes("one")));
    ASSERT_TRUE(vault_put(vault, key, 2, 0, "wallet/b", to_bytes("b")));
    ASSERT_TRUE(vault_save(vault, key));
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/a", to_bytes("two")));
    vault_delete(vault, 2);
    ASSERT_TRUE(vault_save(vault, key));
    const auto& files = std::get<MemoryStore>(vault.store).files;
    ASSERT_EQ(files.size(), 1u);
    // The puts took generations 1, 2 and 3. The second save dropped {1, 1} as replaced and {2, 2}
    // as deleted, which leaves {1, 3}.
    EXPECT_EQ(files.begin()->first, (std::pair<std::uint32_t, std::uint64_t>{1, 3}));
    EXPECT_EQ(vault.save_counter, 2u);
    EXPECT_EQ(plain(vault_read(vault, key, 1)->data), to_bytes("two"));
}

// A large item is sealed by several threads, each over its own run of chunks: every chunk must
// land in its own place with its own nonce, and read back whole and across the runs' borders.
TEST(ItemFile, LargeItemSealedInPlaceReadsBack) {
    auto key = random_key32();
    const std::uint64_t size = 17 * MiB + 5;  // 18 chunks
    auto data = pattern(size, 9);
    auto file = seal_item_file(key, 3, 8, data).value();
    ASSERT_EQ(file.size(), item_file_length(size));
    MemoryItemSource source(file);
    EXPECT_EQ(plain(read_item_whole(key, 3, source, size, 8).value()), data);
    std::set<Bytes> nonces;
    for (std::uint64_t i = 0; i < 18; ++i) {
        // Chunk i starts at 103 + i * (MiB + 40), and its first 24 bytes are the nonce. A repeated
        // nonce would make the set smaller than 18.
        auto at = file.begin() + static_cast<std::ptrdiff_t>(103 + i * (MiB + 40));
        nonces.insert(Bytes(at, at + 24));
    }
    EXPECT_EQ(nonces.size(), 18u);
    for (std::uint64_t offset : {std::uint64_t{0}, 5 * MiB - 3, 10 * MiB - 1, 15 * MiB - 7, size - 9}) {
        // Shortens ranges that would pass the end: from 15 MiB - 7 only 2 MiB + 12 bytes are left,
        // and from size - 9 only 9.
        auto length = std::min<std::uint64_t>(4 * MiB, size - offset);
        EXPECT_EQ(plain(read_item_range(offset, length, key, 3, source, size, 8).value()),
                  Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + length)))
            << offset;
    }
}
