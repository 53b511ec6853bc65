// The code of a protected file (`ProtectedCode`): its 32-byte share key as 52 Crockford base32
// characters in 13 groups of 4 joined by "-", and the tolerant reading of a typed code.
#pragma once

#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace orva::core {

/// The 64-character code text; it holds the share key, so it wipes itself.
using ProtectedCode = SecretString;

/// The code of `share_key`: 52 symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", a "-" after every
/// fourth; the last symbol carries the key's last bit in its top bit.
ProtectedCode encode_protected_code(const Key32& share_key);

/// The share key a typed code stands for. White space and "-" are skipped anywhere, lower case
/// reads as upper case, "I" and "L" as 1 and "O" as 0; nothing when the text is not a code.
std::optional<Key32> decode_protected_code(std::string_view text);

}  // namespace orva::core
