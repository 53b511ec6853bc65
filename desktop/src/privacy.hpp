// Where the shell meets the privacy protections: the tracker lists, the local proxy and the
// scripts of the page view.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "state.hpp"

namespace orva::desktop {

/// The tracker and phishing lists as loaded at start, and the note that says which are in use.
struct PrivacyLists {
    std::string list_note;
};

/// Loads the tracker and phishing lists.
PrivacyLists load_privacy_lists();

/// Starts the page view's local proxy on 127.0.0.1; its port, or the reason it did not start.
std::expected<std::uint16_t, std::string> start_local_proxy(AppState& state);

/// Stops the local proxy, if it runs, and joins its threads.
void stop_local_proxy(AppState& state);

/// The form tracking-parameter script for the page view's main frame (empty while none is built).
std::string page_main_frame_script();

/// The sharing panel's script, placed before the UI page's "</body>".
std::string sharing_panel_script();

}  // namespace orva::desktop
