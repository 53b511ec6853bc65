/*
 * Turns a `CoreError` into text in two forms: `display` gives a plain sentence without the errno,
 * `debug` names the kind with its errno or quoted text, and `PrintTo` streams the debug form.
 */
#include "base/errors.hpp"

#include <cstring>
#include <ostream>

#include "base/json_string.hpp"

namespace orva::core {

std::string CoreError::display() const {
    switch (kind_) {
        case Kind::Crypto: return "cryptographic failure";
        case Kind::Format: return "malformed input";
        case Kind::Io: return "I/O failure (network or storage)";
        case Kind::Rejected: return "rejected: " + std::string(text_);
    }
    return {};
}

std::string CoreError::debug() const {
    switch (kind_) {
        case Kind::Crypto: return "Crypto";
        case Kind::Format: return "Format";
        case Kind::Io: {
            if (error_number_ == 0) return "Io";
            // Gives null for a number it does not know; the decimal number is then shown instead.
            const char* name = ::strerrorname_np(error_number_);
            return "Io(" + (name ? std::string(name) : std::to_string(error_number_)) + ")";
        }
        case Kind::Rejected: return "Rejected(" + json_quote(text_) + ")";
    }
    return {};
}

void PrintTo(const CoreError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace orva::core
