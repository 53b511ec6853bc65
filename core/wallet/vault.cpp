#include "wallet/vault.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/threads.hpp"

namespace orva::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexName = "index.orv";
constexpr std::string_view kItemsName = "items";
// "index.orv.tmp" and each item file's name followed by ".tmp" while they are written.
constexpr TempName kTempNaming = TempName::SuffixAdded;

fs::path items_folder(const DiskStore& store) { return store.folder / kItemsName; }

/// Runs `read` on the bytes the current index names for `id`.
template <typename Read>
auto with_item_source(const Vault& vault, std::uint32_t id, Read read)
    -> decltype(read(std::declval<ItemSource&>(), std::declval<const IndexEntry&>())) {
    auto it = vault.index.find(id);
    if (it == vault.index.end()) return fail(CoreError::rejected("no such item"));
    const IndexEntry& entry = it->second;
    if (auto pending = vault.pending_files.find(id); pending != vault.pending_files.end()) {
        MemoryItemSource source(pending->second);
        return read(source, entry);
    }
    if (const auto* disk = std::get_if<DiskStore>(&vault.store)) {
        auto reader = disk->ops->open_read(items_folder(*disk) / item_file_name(id, entry.generation));
        if (!reader) return fail(CoreError::rejected("vault damaged: an item is missing"));
        FileItemSource source(std::move(*reader));
        return read(source, entry);
    }
    const auto& memory = std::get<MemoryStore>(vault.store);
    auto stored = memory.files.find({id, entry.generation});
    if (stored == memory.files.end()) return fail(CoreError::rejected("no such item"));
    MemoryItemSource source(stored->second);
    return read(source, entry);
}

/// Creates the Wallet folder durably (a new Wallet must not vanish in a power cut after its
/// first save) and "items" inside it.
Status make_vault_folders(FileOps& ops, const fs::path& folder) {
    ORVA_TRY(make_folders_synced(ops, folder));
    return ops.make_folders(folder / kItemsName);
}

Status write_index(FileOps& ops, const DiskStore& store, const WalletKey& key, std::uint64_t counter,
                   const VaultIndex& entries) {
    auto bytes = ORVA_TRY(seal_index(key, counter, entries));
    return replace_file_synced(ops, store.folder / kIndexName, bytes, kTempNaming);
}

/// Writes every pending item file under its temporary name, then flushes them all, then moves
/// each into place and flushes "items": the disk can take all the writes at once, and every file
/// is on the disk before the rename that names it.
Status write_pending_files(Vault& vault, const DiskStore& store) {
    if (vault.pending_files.empty()) return {};
    FileOps& ops = *store.ops;
    auto items = items_folder(store);
    std::vector<std::pair<fs::path, fs::path>> moves;
    moves.reserve(vault.pending_files.size());
    for (const auto& [id, bytes] : vault.pending_files) {
        auto name = items / item_file_name(id, vault.index.at(id).generation);
        auto tmp = temp_sibling(name, kTempNaming);
        ORVA_TRY(ops.write_file(tmp, bytes, Sync::No));
        moves.emplace_back(std::move(tmp), std::move(name));
    }
    for (const auto& [tmp, name] : moves) ORVA_TRY(ops.sync_file(tmp));
    for (const auto& [tmp, name] : moves) ORVA_TRY(ops.rename(tmp, name));
    return ops.sync_folder(items);
}

/// After a save: the saved index takes the changed entries, and the files of the generations they
/// replaced or deleted are handed to `drop`.
template <typename Drop>
void settle_changes(Vault& vault, Drop drop) {
    for (auto id : vault.changed_ids) {
        auto saved = vault.saved_index.find(id);
        auto now = vault.index.find(id);
        if (saved != vault.saved_index.end() &&
            (now == vault.index.end() || now->second.generation != saved->second.generation))
            drop(id, saved->second.generation);
        if (now == vault.index.end()) {
            if (saved != vault.saved_index.end()) vault.saved_index.erase(saved);
        } else {
            vault.saved_index.insert_or_assign(id, now->second);
        }
    }
    vault.changed_ids.clear();
    vault.pending_files.clear();
    vault.save_counter += 1;
}

Status save_to_disk(Vault& vault, const DiskStore& store, const WalletKey& key) {
    FileOps& ops = *store.ops;
    auto items = items_folder(store);
    // A folder that has never been saved gets its (empty) index first. An "items" folder with
    // files but no index is then always damage, never an interrupted first save.
    if (ORVA_TRY(ops.kind(store.folder / kIndexName)) == FileKind::Missing)
        ORVA_TRY(write_index(ops, store, key, vault.save_counter, vault.saved_index));

    // A large index is sealed on a thread of its own while the item files go to the disk; it is
    // written only after them.
    constexpr std::size_t kIndexSealedAside = 4096;
    Status sealed = fail(CoreError::crypto());
    auto seal_new_index = [&] {
        reencode_index(vault.saved_encoding, vault.index, vault.changed_ids, vault.spare_encoding);
        sealed = seal_encoded_index(key, vault.save_counter + 1, vault.spare_encoding);
    };
    Result<std::thread> sealer = fail(CoreError::io());
    if (vault.index.size() >= kIndexSealedAside && !vault.pending_files.empty()) sealer = start_thread(seal_new_index);
    if (!sealer) seal_new_index();
    auto written = write_pending_files(vault, store);
    if (sealer) sealer->join();
    ORVA_TRY(std::move(written));
    ORVA_TRY(std::move(sealed));
    ORVA_TRY(replace_file_synced(ops, store.folder / kIndexName, vault.spare_encoding.sealed, kTempNaming));
    std::swap(vault.saved_encoding, vault.spare_encoding);
    settle_changes(vault, [&](std::uint32_t id, std::uint64_t generation) {
        (void)ops.remove_file(items / item_file_name(id, generation));
    });
    return {};
}

void save_to_memory(Vault& vault, MemoryStore& store) {
    for (auto& [id, bytes] : vault.pending_files) store.files[{id, vault.index.at(id).generation}] = std::move(bytes);
    // The store holds exactly the saved index's files, so only changed ids can leave some behind.
    settle_changes(vault, [&](std::uint32_t id, std::uint64_t generation) { store.files.erase({id, generation}); });
}

}  // namespace

Vault vault_new_in_memory() {
    Vault vault;
    vault.store = MemoryStore{};
    return vault;
}

Result<Vault> vault_open(const fs::path& folder, const WalletKey& key, FileOps& ops) {
    ORVA_TRY(make_vault_folders(ops, folder));
    Vault vault;
    DiskStore store{folder, &ops};
    vault.store = store;
    auto items = items_folder(store);

    auto index_file = ORVA_TRY(ops.read_file(folder / kIndexName));
    if (!index_file) {
        // Without an index only an empty "items" makes a new Wallet; anything in it means the
        // index was lost, and nothing may be deleted.
        if (!ORVA_TRY(ops.list(items)).empty()) return fail(CoreError::rejected("vault damaged: the index is missing"));
    } else {
        auto contents = ORVA_TRY(open_index(key, *index_file));
        vault.save_counter = contents.save_counter;
        vault.index = std::move(contents.entries);
        vault.saved_index = vault.index;
        vault.saved_encoding = encode_index(vault.saved_index);
        for (const auto& [id, entry] : vault.index)
            vault.next_generation = std::max(vault.next_generation, entry.generation + 1);
    }

    (void)ops.remove_file(temp_sibling(folder / kIndexName, kTempNaming));
    // The indexed files' names, in ascending id order, which is ascending text order too (the
    // names are fixed-width hexadecimal).
    std::vector<std::string> names;
    std::vector<std::pair<std::uint32_t, const IndexEntry*>> entries;
    names.reserve(vault.index.size());
    entries.reserve(vault.index.size());
    for (const auto& [id, entry] : vault.index) {
        names.push_back(item_file_name(id, entry.generation));
        entries.emplace_back(id, &entry);
    }
    for (const auto& entry : ORVA_TRY(ops.list(items))) {
        if (entry.kind != FileKind::Folder && !std::binary_search(names.begin(), names.end(), entry.name))
            (void)ops.remove_file(items / entry.name);
    }

    Key32 wrapping = item_wrap_key(key);
    ORVA_TRY(ops.read_heads(items, names, kFirstChunkOffset, [&](std::size_t i, const FileHead& found) -> Status {
        if (!found.opened) return fail(CoreError::rejected("vault damaged: an item is missing"));
        ORVA_TRY(found.read);
        const auto& [id, entry] = entries[i];
        ORVA_TRY(check_item_head(wrapping, found.head, found.length, id, entry->generation, entry->size));
        return {};
    }));
    return vault;
}

Status vault_put(Vault& vault, const WalletKey& key, std::uint32_t id, ItemClass item_class, std::string_view name,
                 ByteView data) {
    if (name.size() >= 65536 || data.size() > kMaxItemSize) return fail(CoreError::rejected("item too large"));
    if (!vault.index.contains(id) && vault.index.size() >= kMaxVaultItems)
        return fail(CoreError::rejected("vault full"));
    // The index reader refuses names that are not UTF-8, so such a name must never be saved.
    if (!is_valid_utf8(name)) return fail(CoreError::format());
    std::uint64_t generation = vault.next_generation++;
    auto file = ORVA_TRY(seal_item_file(key, id, generation, data));
    vault.pending_files[id] = std::move(file);
    vault.index.insert_or_assign(id, IndexEntry{std::string(name), data.size(), generation, item_class});
    vault.changed_ids.insert(id);
    return {};
}

Result<VaultItem> vault_read(const Vault& vault, const WalletKey& key, std::uint32_t id) {
    return with_item_source(vault, id, [&](ItemSource& source, const IndexEntry& entry) -> Result<VaultItem> {
        auto data = ORVA_TRY(read_item_whole(key, id, source, entry.size, entry.generation));
        return VaultItem{entry.name, std::move(data), id, entry.item_class};
    });
}

Result<SecretBytes> vault_read_range(const Vault& vault, const WalletKey& key, std::uint32_t id, std::uint64_t offset,
                                     std::uint64_t length) {
    return with_item_source(vault, id, [&](ItemSource& source, const IndexEntry& entry) -> Result<SecretBytes> {
        return read_item_range(offset, length, key, id, source, entry.size, entry.generation);
    });
}

bool vault_delete(Vault& vault, std::uint32_t id) {
    vault.pending_files.erase(id);
    if (vault.index.erase(id) == 0) return false;
    vault.changed_ids.insert(id);
    return true;
}

void vault_discard_changes(Vault& vault) {
    for (auto id : vault.changed_ids) {
        auto saved = vault.saved_index.find(id);
        if (saved == vault.saved_index.end()) {
            vault.index.erase(id);
        } else {
            vault.index.insert_or_assign(id, saved->second);
        }
    }
    vault.changed_ids.clear();
    vault.pending_files.clear();
}

Result<std::uint32_t> next_item_id(const Vault& vault) {
    std::uint32_t highest = vault.index.empty() ? 0 : vault.index.rbegin()->first;
    if (highest != UINT32_MAX) return highest + 1;
    // The index iterates in ascending order: the first gap from 1 is the lowest free id.
    std::uint32_t candidate = 1;
    for (const auto& [id, entry] : vault.index) {
        if (id < candidate) continue;
        if (id > candidate) return candidate;
        if (candidate == UINT32_MAX - 1) break;
        ++candidate;
    }
    return fail(CoreError::rejected("vault full"));
}

Status vault_save(Vault& vault, const WalletKey& key) {
    if (auto* memory = std::get_if<MemoryStore>(&vault.store)) {
        save_to_memory(vault, *memory);
        return {};
    }
    DiskStore store = std::get<DiskStore>(vault.store);
    return save_to_disk(vault, store, key);
}

std::vector<std::pair<std::uint32_t, ItemClass>> vault_item_ids(const Vault& vault) {
    std::vector<std::pair<std::uint32_t, ItemClass>> ids;
    ids.reserve(vault.index.size());
    for (const auto& [id, entry] : vault.index) ids.emplace_back(id, entry.item_class);
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return ids;
}

}  // namespace orva::core
