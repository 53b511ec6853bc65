// The canonical byte form of a JSON value, over which manifests are signed: no white space,
// object members sorted by the UTF-8 bytes of their keys, 64-bit integers only, and one fixed
// escape for every character outside printable ASCII.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// Appends the canonical form of `value`; fails with "unsupported number in manifest" for a
/// number that is not a signed or unsigned 64-bit integer.
Status write_canonical_json(const nlohmann::json& value, Bytes& out);

/// Appends `text` as a canonical JSON string.
void write_canonical_string(std::string_view text, Bytes& out);

/// True when no array or object in `text` nests deeper than `limit` levels (strings skipped).
bool json_nesting_within(std::string_view text, std::size_t limit);

}  // namespace orva::core
