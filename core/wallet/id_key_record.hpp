// The small key records the Wallet keeps for other devices: a 5-byte magic, a 16-byte id, a
// 32-byte key and, for some, a fixed tail ("ORHK1" of the host cache, "ORPP1" of a Portable).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace orva::core {

/// magic || id || key || tail.
SecretBytes encode_id_key_record(std::string_view magic, const std::array<std::uint8_t, 16>& id, const Key32& key,
                                 ByteView tail);

/// The key of a record of exactly `size` bytes with this magic and the id given as 32
/// lowercase hex digits; nothing otherwise.
std::optional<Key32> decode_id_key_record(std::string_view magic, std::string_view id_hex, ByteView record,
                                          std::size_t size);

}  // namespace orva::core
