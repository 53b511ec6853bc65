// Starting threads. The system may refuse a new thread; that is an error like any other, and the
// caller decides what it means.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

/// Runs `body(begin, end)` over [0, `count`) cut into consecutive runs of at least `per_part`
/// (at most `max_parts` of them), every run but the first on a thread of its own and the first on
/// the calling thread; a run whose thread cannot be started runs on the calling thread. Returns
/// the failure of the lowest run that failed, or success.
template <typename Body>
Status run_in_parts(std::size_t count, std::size_t per_part, std::size_t max_parts, Body body) {
    std::size_t parts = std::clamp<std::size_t>(count / std::max<std::size_t>(per_part, 1), 1, max_parts);
    std::size_t per_run = (count + parts - 1) / parts;
    std::vector<Status> results(parts);
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
        std::size_t begin = std::min(count, part * per_run);
        std::size_t end = std::min(count, begin + per_run);
        auto run = [&results, &body, part, begin, end] { results[part] = body(begin, end); };
        auto helper = start_thread(run);
        if (helper) {
            helpers.push_back(std::move(*helper));
        } else {
            run();
        }
    }
    results[0] = body(std::size_t{0}, std::min(count, per_run));
    for (auto& helper : helpers) helper.join();
    for (auto& result : results)
        if (!result) return result;
    return {};
}

}  // namespace orva::core
