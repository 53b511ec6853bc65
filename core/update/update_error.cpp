/*
 * Words an updater error as one message, choosing by its kind.
 */
#include "update/update_error.hpp"

#include <system_error>

namespace orva::core {

std::string write_update_error(const UpdateError& error) {
    switch (error.kind()) {
        case CoreError::Kind::Rejected: return std::string(error.text());
        case CoreError::Kind::Io:
            // Zero means no system error was recorded, so there is no system text to look up and
            // the display text stands in.
            if (error.error_number() != 0)
                return "file error: " + std::generic_category().message(error.error_number());
            return "file error: " + error.display();
        default: return error.display();
    }
}

}  // namespace orva::core
