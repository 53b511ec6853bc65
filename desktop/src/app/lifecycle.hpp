// The program's start and orderly end, and the return to a fresh anonymous state.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "app/privacy.hpp"
#include "app/state.hpp"
#include "app/web_views.hpp"

namespace orva::desktop {

/// The environment variables that would steer the web engine; removed at start.
inline constexpr std::array<std::string_view, 8> kEngineVariables = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",      "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",   "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",       "WEBKIT_INSPECTOR_SERVER",
    "WEBKIT_INSPECTOR_HTTP_SERVER",          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};

/// Removes the eight engine variables from this process's environment.
void clear_engine_environment();

/// The text written to standard error when the web engine cannot start.
inline constexpr std::string_view kEngineFailure = "Orva could not start the web engine: ";

/// Builds the shell state and both web views. `profiles` is the profiles folder and
/// `stale_removed` how many leftovers of earlier runs went. The error is the engine's.
/// `lists` are the tracker lists loaded before the window was made; `start_proxy` is the local
/// proxy's start (tests put in their own).
EngineResult<std::unique_ptr<AppState>> start_shell(Engine& engine, UserEventSender sender,
                                                    std::filesystem::path profiles, std::size_t stale_removed,
                                                    PrivacyLists lists = {},
                                                    const ProxyStarter& start_proxy = start_local_proxy);

/// Hides the window, drops the session and both views, deletes this run's profile folders and
/// asks the loop to exit with code 0.
void quit_app(AppState& state, LoopControl& control);

/// Returns the shell to a fresh anonymous visit; window, views and switches stay.
void reset_after_session(AppState& state);

}  // namespace orva::desktop
