// The Vault: the encrypted item store of one Wallet, in a folder on disk or in memory. Writes and
// deletes are staged in memory; `vault_save` makes them durable so that a crash at any moment
// leaves the state before the save or the state after it. The Vault never keeps its key and has
// no lock: its owner passes the key into every call and serialises all calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "wallet/item_file.hpp"
#include "base/secret.hpp"
#include "wallet/vault_index.hpp"

namespace orva::core {

/// The byte stored with every item; it orders the phone's pushes.
using ItemClass = std::uint8_t;

/// Saved item files in a folder: "index.orv" and "items/<id>-<generation>.ori".
struct DiskStore {
    std::filesystem::path folder;
    FileOps* ops = nullptr;
};

/// Saved item files in memory, by (id, generation).
struct MemoryStore {
    std::map<std::pair<std::uint32_t, std::uint64_t>, Bytes> files;
};

using VaultStore = std::variant<DiskStore, MemoryStore>;

struct Vault {
    /// The sealed file of every item written since the last save, by id.
    std::map<std::uint32_t, Bytes> pending_files;
    VaultStore store;
    std::uint64_t save_counter = 0;
    VaultIndex saved_index;
    VaultIndex index;
    std::uint64_t next_generation = 1;
    /// Ids whose entry in the index may differ from the saved index: a save or a discard looks
    /// at these alone, however many items the Vault holds.
    std::set<std::uint32_t> changed_ids;
    /// The saved index as encoded in "index.orv", and a second one whose buffers the next save
    /// reuses: a save encodes the changed entries alone.
    EncodedIndex saved_encoding;
    EncodedIndex spare_encoding;
};

/// One item read whole.
struct VaultItem {
    std::string name;
    SecretBytes data;
    std::uint32_t id = 0;
    ItemClass item_class = 0;
};

/// An empty Vault whose files stay in memory.
Vault vault_new_in_memory();

/// Opens the Vault in `folder`, creating an empty one where the folder (or its "items") is new
/// or empty. Removes leftovers of an interrupted save and checks the head of every item file.
Result<Vault> vault_open(const std::filesystem::path& folder, const WalletKey& key, FileOps& ops = posix_file_ops());

/// Writes or replaces an item as a pending change. `Rejected` "item too large" for a name of
/// 65,536 bytes or more or data over 1 GiB, "vault full" for a new id beyond 1,000,000 items;
/// `Format` for a name that is not UTF-8.
Status vault_put(Vault& vault, const WalletKey& key, std::uint32_t id, ItemClass item_class, std::string_view name,
                 ByteView data);

/// The whole item, unsaved changes included.
Result<VaultItem> vault_read(const Vault& vault, const WalletKey& key, std::uint32_t id);

/// `length` bytes (1 B to 4 MiB) from `offset`; `Rejected` "range outside the item" otherwise.
Result<SecretBytes> vault_read_range(const Vault& vault, const WalletKey& key, std::uint32_t id, std::uint64_t offset,
                                     std::uint64_t length);

/// Removes an item as a pending change; true when the index held it.
bool vault_delete(Vault& vault, std::uint32_t id);

/// Undoes every change since the last save or open. Generations are not given back.
void vault_discard_changes(Vault& vault);

/// A free id for a new item, never 0; `Rejected` "vault full" when none is left.
Result<std::uint32_t> next_item_id(const Vault& vault);

/// Makes every pending change durable and raises the save counter by one. On failure the Vault
/// is unchanged and the folder opens to the state before the save or, when only the last flush
/// failed, the state after it; never to a mixture.
Status vault_save(Vault& vault, const WalletKey& key);

/// (id, class) of every item, ordered by class, then by id.
std::vector<std::pair<std::uint32_t, ItemClass>> vault_item_ids(const Vault& vault);

}  // namespace orva::core
