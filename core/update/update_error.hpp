// The updater's failure (`UpdateError`): a CoreError that is a refusal whose text is the one
// message, or an `Io` failure of a file, whose message is "file error: " and the system's text.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/errors.hpp"

namespace orva::core {

using UpdateError = CoreError;

/// The message: a refusal's text unchanged; "file error: " and the system's text for the errno
/// of an `Io` failure; the display text for any other error.
std::string write_update_error(const UpdateError& error);

/// A failure of the install, feed and check steps, whose message may carry what only the run
/// knows (an HTTP status, the HTTP client's words, a platform name).
struct UpdateFailure {
    std::string text;
    friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

template <typename T>
using UpdateResult = std::expected<T, UpdateFailure>;

inline std::unexpected<UpdateFailure> update_fail(std::string text) {
    return std::unexpected(UpdateFailure{std::move(text)});
}

/// A core result with its error turned into its one message.
template <typename T>
UpdateResult<T> as_update(Result<T>&& result) {
    if (!result) return update_fail(write_update_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace orva::core
