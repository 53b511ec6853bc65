// The Vault's sealed index "index.orv": the save counter and one entry per item (id, class,
// generation, size, name), sealed under a key derived from the Wallet key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/errors.hpp"
#include "wallet/item_file.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kMaxVaultItems = 1'000'000;
inline constexpr std::size_t kMinIndexFileSize = 57;

/// What the index knows of one item.
struct IndexEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t generation = 0;
    std::uint8_t item_class = 0;
    bool operator==(const IndexEntry&) const = default;
};

/// Entries by item id, in ascending id order.
using VaultIndex = std::map<std::uint32_t, IndexEntry>;

/// The index as read back: the save counter and the entries.
struct IndexContents {
    std::uint64_t save_counter = 0;
    VaultIndex entries;
};

/// The index plaintext: counter, entry count, then the entries in ascending id order.
SecretBytes encode_index_plaintext(std::uint64_t save_counter, const VaultIndex& entries);

/// Parses an index plaintext; `Format` for anything but a well-formed one within every limit.
Result<IndexContents> decode_index_plaintext(ByteView plaintext);

/// The bytes of "index.orv": "ORVX1" and the sealed plaintext.
Result<Bytes> seal_index(const WalletKey& key, std::uint64_t save_counter, const VaultIndex& entries);

/// Opens the bytes of "index.orv": `Format` when malformed, `Crypto` under another key.
Result<IndexContents> open_index(const WalletKey& key, ByteView file);

}  // namespace orva::core
