#include "privacy.hpp"

namespace orva::desktop {

// The proxy and the lists are not part of this build yet. Until they are, the page view is
// pointed at a port on which nothing answers, so no page is fetched around the proxy.

PrivacyLists load_privacy_lists() { return {}; }

std::expected<std::uint16_t, std::string> start_local_proxy(AppState&) {
    return std::unexpected("the local proxy is not part of this build");
}

void stop_local_proxy(AppState& state) { state.proxy_port.reset(); }

std::string page_main_frame_script() { return {}; }

std::string sharing_panel_script() { return "window.orva=window.orva||{};orva.share=orva.share||function(){};"; }

}  // namespace orva::desktop
