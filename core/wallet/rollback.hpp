// The rollback record beside a Wallet folder: the highest save counter this device has written
// for that Wallet, bound to it by a keyed tag, and never lowered.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kRollbackRecordSize = 45;

/// The record's path: the Wallet's path with the extension "ctr".
std::filesystem::path rollback_record_path(const std::filesystem::path& wallet_path);

/// HMAC-SHA256 of "ORGC1" and the big-endian counter, under a key derived from the Wallet key.
std::array<std::uint8_t, 32> rollback_tag(const Key32& wallet_key, std::uint64_t counter);

/// The 45 bytes of a record for `counter`.
std::array<std::uint8_t, kRollbackRecordSize> encode_rollback_record(const Key32& wallet_key, std::uint64_t counter);

/// The counter stored in the record's bytes, checked against its tag.
Result<std::uint64_t> decode_rollback_record(ByteView bytes, const Key32& wallet_key);

/// Nothing when there is no record, else its counter; `Rejected` when it is damaged or belongs
/// to another Wallet, `Io` when it cannot be read.
Result<std::optional<std::uint64_t>> read_rollback_record(const std::filesystem::path& path, const Key32& wallet_key,
                                                          FileOps& ops = posix_file_ops());

/// Stores `counter` unless a sound record already holds that counter or a higher one.
Status write_rollback_record(const std::filesystem::path& path, const Key32& wallet_key, std::uint64_t counter,
                             FileOps& ops = posix_file_ops());

}  // namespace orva::core
