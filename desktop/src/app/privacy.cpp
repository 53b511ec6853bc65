/*
 * Loads the filter lists, runs the local proxy and gathers what page navigation needs. The proxy
 * lives in AppState: start_local_proxy puts it there and hands it the current relay route, and
 * later changes of the relay settings go through apply_relay_settings. The filter sets are cloned
 * for the proxy and for the navigation rules, while the local-network rule is passed to both.
 */
#include "app/privacy.hpp"

#include "privacy/builtin_trackers.hpp"
#include "privacy/doh.hpp"
#include "privacy/proxy.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/relay_route.hpp"

namespace orva::desktop {

PrivacyLists load_privacy_lists() {
    auto loaded = core::load_filter_sets(core::built_in_tracker_list());
    PrivacyLists lists;
    lists.list_note = core::filter_list_note(loaded.status);
    lists.sets = std::make_shared<const core::FilterSets>(std::move(loaded.sets));
    return lists;
}

std::expected<std::uint16_t, std::string> start_local_proxy(AppState& state) {
    core::ProxyOptions options;
    options.relay_client_authorization = core::proxy_authorization_for(core::kProxyUser, state.privacy.proxy_password);
    auto started = core::start_doh_proxy(core::built_in_doh_resolvers(),
                                         core::clone_filter_sets(*state.privacy.filters), state.privacy.local_rule,
                                         std::move(options));
    // On failure the state is left untouched, so a proxy stored earlier stays.
    if (!started) return std::unexpected(started.error().display());
    // Read before the move below empties the started proxy.
    auto port = started->port;
    state.privacy.proxy = std::move(*started);
    // Must follow the store above, because it does nothing while the state holds no proxy.
    apply_relay_settings(state);
    return port;
}

void apply_relay_settings(AppState& state) {
    if (!state.privacy.proxy) return;
    const auto& settings = state.visit.hop_settings;
    std::optional<core::RelayRoute> route;
    // No settings, or any value of on but 1, leaves the route empty, and the proxy is told so.
    if (settings && settings->on == 1) route = core::RelayRoute{settings->first, settings->second};
    core::set_relay_route(*state.privacy.proxy, std::move(route));
}

void stop_local_proxy(AppState& state) {
    state.privacy.proxy.reset();
    state.privacy.proxy_port.reset();
}

PageNavigationRules page_navigation_rules(const AppState& state) {
    return {std::make_shared<const core::FilterSets>(core::clone_filter_sets(*state.privacy.filters)),
            state.privacy.local_rule,
            state.privacy.stripped_params,
            state.privacy.page_host,
            state.privacy.sensitive_sites,
            state.privacy.protections};
}

std::string page_main_frame_script() { return {}; }

std::string sharing_panel_script() { return "window.orva=window.orva||{};orva.share=orva.share||function(){};"; }

}  // namespace orva::desktop
