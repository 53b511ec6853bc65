// Where the shell meets the privacy protections: the tracker lists, the local proxy, the page
// view's navigation rules and the scripts of the page view.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "engine/page_protections.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// The tracker and phishing lists as loaded at start, and the note that says which are in use.
struct PrivacyLists {
    std::string list_note;
    std::shared_ptr<const core::FilterSets> sets = std::make_shared<core::FilterSets>();
};

/// Loads the built-in lists merged with a signed update from the filters folder.
PrivacyLists load_privacy_lists();

/// Starts the page view's local proxy on 127.0.0.1; its port, or the reason it did not start.
std::expected<std::uint16_t, std::string> start_local_proxy(AppState& state);

/// Forgets the local proxy (its threads run for the life of the process).
void stop_local_proxy(AppState& state);

/// Hands the relay route to the proxy: the two hops while the visit's relay settings say on,
/// none otherwise (which cuts the tunnels made over a route).
void apply_relay_settings(AppState& state);

/// What the page view's navigation handler holds: its own copy of the lists and the shared
/// values it reads and writes.
struct PageNavigationRules {
    std::shared_ptr<const core::FilterSets> filters;
    core::LocalNetworkRule local_rule;
    std::shared_ptr<std::atomic<std::uint32_t>> stripped;
    std::shared_ptr<PageHost> page_host;
    std::shared_ptr<SensitiveSiteState> sensitive;
    /// When the engine holds the protections, it decides frames and commits itself.
    std::shared_ptr<PageProtections> protections;
};
PageNavigationRules page_navigation_rules(const AppState& state);

/// The form tracking-parameter script for the page view's main frame (empty while none is built).
std::string page_main_frame_script();

/// The sharing panel's script, placed before the UI page's "</body>".
std::string sharing_panel_script();

}  // namespace orva::desktop
