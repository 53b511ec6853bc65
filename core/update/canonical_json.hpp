// The canonical byte form of a JSON value, over which manifests are signed: no white space,
// object members sorted by the UTF-8 bytes of their keys, 64-bit integers only, and one fixed
// escape for every character outside printable ASCII.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"

namespace orva::core {

/// The updater's failure: one message text, shown or wrapped by the caller.
struct UpdateError {
    std::string message;
    bool operator==(const UpdateError&) const = default;
};

template <typename T>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> update_error(std::string message) {
    return std::unexpected(UpdateError{std::move(message)});
}

/// The error's text form: the message unchanged.
std::string write_update_error(const UpdateError& error);

/// Appends the canonical form of `value`; fails with "unsupported number in manifest" for a
/// number that is not a signed or unsigned 64-bit integer.
UpdateResult<void> write_canonical_json(const nlohmann::json& value, Bytes& out);

/// Appends `text` as a canonical JSON string.
void write_canonical_string(std::string_view text, Bytes& out);

/// True when no array or object in `text` nests deeper than `limit` levels (strings skipped).
bool json_nesting_within(std::string_view text, std::size_t limit);

}  // namespace orva::core
