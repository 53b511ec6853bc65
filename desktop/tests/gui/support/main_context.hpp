// Waiting on the real engine from a test: run GTK's main context until something holds, and read
// a script's result from a view.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>

#include "engine/web_view.hpp"

namespace orva::desktop::test {

/// Runs the main context until `done` holds or `limit` has passed; false when time ran out.
template <typename F>
bool pump_until(F done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Runs `script` in `view` and waits up to `limit` for its JSON result; none when it never came.
inline std::optional<std::string> script_result(WebView& view, const std::string& script,
                                                std::chrono::milliseconds limit) {
    std::optional<ScriptResult> result;
    view.run_script(script, [&](ScriptResult r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); }, limit)) return std::nullopt;
    return result->text;
}

}  // namespace orva::desktop::test
