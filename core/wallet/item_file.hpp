// The sealed file of one Vault item ("ORIT2"): a 29-byte header, the item key wrapped under the
// Wallet key, then the content in sealed chunks of 1 MiB, so that a range is read by opening at
// most five chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "base/secret.hpp"

namespace orva::core {

using WalletKey = Key32;

inline constexpr std::uint64_t kItemChunkSize = 1'048'576;
inline constexpr std::uint64_t kMaxItemSize = 1'073'741'824;
inline constexpr std::uint64_t kMaxRangeLength = 4'194'304;
inline constexpr std::size_t kItemHeaderSize = 29;
inline constexpr std::size_t kWrappedItemKeySize = 72;
inline constexpr std::uint64_t kFirstChunkOffset = 103;

/// max(1, ceil(size / 1 MiB)).
std::uint64_t item_chunk_count(std::uint64_t size);
/// 103 + size + 40 for every chunk.
std::uint64_t item_file_length(std::uint64_t size);
/// "<id as 8 hex digits>-<generation as 16 hex digits>.ori".
std::string item_file_name(std::uint32_t id, std::uint64_t generation);

/// Where an item file's bytes are read from.
class ItemSource {
public:
    virtual ~ItemSource() = default;
    /// Fills all of `out` from `offset`, or fails.
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual Result<std::uint64_t> length() = 0;
};

/// An item file held in memory. A range that overflows or passes the end is `Format`.
class MemoryItemSource final : public ItemSource {
public:
    explicit MemoryItemSource(ByteView bytes) : bytes_(bytes) {}
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> length() override { return bytes_.size(); }

private:
    ByteView bytes_;
};

/// An item file opened on disk.
class FileItemSource final : public ItemSource {
public:
    explicit FileItemSource(std::unique_ptr<FileReader> reader) : reader_(std::move(reader)) {}
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override { return reader_->read_at(offset, out); }
    Result<std::uint64_t> length() override { return reader_->length(); }

private:
    std::unique_ptr<FileReader> reader_;
};

/// An opened item file: its header, the unwrapped item key and the plaintext size.
struct ItemFile {
    std::array<std::uint8_t, kItemHeaderSize> header{};
    Key32 item_key;
    std::uint64_t first_chunk_offset = kFirstChunkOffset;
    std::uint64_t size = 0;
};

/// The whole sealed file of an item, under a fresh item key, each chunk sealed in its place (a
/// large item by a few threads at once). The caller checks the size limit.
Result<Bytes> seal_item_file(const WalletKey& key, std::uint32_t id, std::uint64_t generation, ByteView data);

/// The key that wraps every item key, derived from the Wallet key; derive it once for many heads.
Key32 item_wrap_key(const WalletKey& key);

/// Checks an item file's head (its first bytes, up to 103; fewer when the file is shorter) and
/// its length against what the index says and unwraps the item key with `wrapping`. Refusals in
/// the order a reader meets them: too short for the header (`Format`), the header ("item file
/// does not match the index"), the wrapped key (`Format`, `Crypto`), then the length ("item file
/// has the wrong length").
Result<ItemFile> check_item_head(const Key32& wrapping, ByteView head, std::uint64_t length, std::uint32_t id,
                                 std::uint64_t generation, std::uint64_t size);

/// Checks the header against what the index says, unwraps the item key and checks the length;
/// no chunk is decrypted.
Result<ItemFile> open_item_file(const WalletKey& key, ItemSource& source, std::uint32_t id, std::uint64_t generation,
                                std::uint64_t size);

/// The plaintext of chunk `index`.
Result<SecretBytes> decrypt_item_chunk(const ItemFile& file, ItemSource& source, std::uint64_t index);

/// The whole plaintext, chunk by chunk into one buffer.
Result<SecretBytes> read_item_whole(const WalletKey& key, std::uint32_t id, ItemSource& source, std::uint64_t size,
                                    std::uint64_t generation);

/// `length` bytes from `offset`: 1 B to 4 MiB inside the item, else `Rejected` "range outside
/// the item" before anything is read.
Result<SecretBytes> read_item_range(std::uint64_t offset, std::uint64_t length, const WalletKey& key, std::uint32_t id,
                                    ItemSource& source, std::uint64_t size, std::uint64_t generation);

}  // namespace orva::core
