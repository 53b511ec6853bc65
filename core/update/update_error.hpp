// The updater's failure (`UpdateError`): a CoreError that is a refusal whose text is the one
// message, or an `Io` failure of a file, whose message is "file error: " and the system's text.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace orva::core {

using UpdateError = CoreError;

/// The message: a refusal's text unchanged; "file error: " and the system's text for the errno
/// of an `Io` failure; the display text for any other error.
std::string write_update_error(const UpdateError& error);

}  // namespace orva::core
