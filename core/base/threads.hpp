// Starting threads. The system may refuse a new thread; that is an error like any other, and the
// caller decides what it means.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.hpp"

namespace orva::core {

/// A new thread running `body`; `Io` with the system's errno when no thread could be started
/// (`body` is then dropped unrun).
template <typename Body>
Result<std::thread> start_thread(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& error) {
        return fail(CoreError::io(error.code().value()));
    }
}

/// Runs `body` on a thread of its own that nobody joins; `Io` as `start_thread` gives it.
template <typename Body>
Status start_detached(Body&& body) {
    auto thread = ORVA_TRY(start_thread(std::forward<Body>(body)));
    thread.detach();
    return {};
}

}  // namespace orva::core
