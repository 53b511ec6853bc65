// The passphrase hash shared by the host cache and the Portable drive: Argon2id (version 0x13,
// 64 MiB, 3 passes, 4 lanes) with a 16-byte salt and a 32-byte output.
#pragma once

#include <array>
#include <cstdint>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::uint32_t kArgon2MemoryKiB = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

using Salt16 = std::array<std::uint8_t, 16>;

/// Argon2id of the passphrase bytes with the salt; `Crypto` when the hash fails.
Result<Key32> argon2id_hash_32(ByteView passphrase, const Salt16& salt);

}  // namespace orva::core
