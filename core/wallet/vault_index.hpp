// The Vault's sealed index "index.orv": the save counter and one entry per item (id, class,
// generation, size, name), sealed under a key derived from the Wallet key.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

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

/// An index plaintext kept with where each entry starts, so that a save re-encodes only the
/// entries that changed and copies the others as they stand. The default is the empty index.
struct EncodedIndex {
    /// As `encode_index_plaintext` gives it; the counter is written when it is sealed.
    SecretBytes plaintext = SecretBytes(12, 0);
    /// The id of each entry, ascending, and where that entry starts in `plaintext`.
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> starts;
    /// The bytes of "index.orv" last sealed from it; the buffer is kept for the next seal.
    Bytes sealed;
};

/// The encoding of `entries`, with a save counter of 0.
EncodedIndex encode_index(const VaultIndex& entries);

/// Makes `out` the encoding of `now`, where `now` holds what `from` encodes except at the ids in
/// `changed`: only their entries are encoded, every other run is copied. `out`'s buffers are
/// reused; `from` is left as it was.
void reencode_index(const EncodedIndex& from, const VaultIndex& now, const std::set<std::uint32_t>& changed,
                    EncodedIndex& out);

/// Seals an encoded index into its `sealed` bytes, the counter set in its plaintext first.
Status seal_encoded_index(const WalletKey& key, std::uint64_t save_counter, EncodedIndex& encoded);

/// The bytes of "index.orv": "ORVX1" and the sealed plaintext.
Result<Bytes> seal_index(const WalletKey& key, std::uint64_t save_counter, const VaultIndex& entries);

/// Opens the bytes of "index.orv": `Format` when malformed, `Crypto` under another key.
Result<IndexContents> open_index(const WalletKey& key, ByteView file);

}  // namespace orva::core
