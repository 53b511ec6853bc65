// The relay route on the proxy state: set or cleared by the shell whenever the owner's relay
// settings are applied. A changed route cuts every open tunnel, so no page keeps a connection made
// over the old one.
#pragma once

#include <optional>

#include "privacy/proxy_state.hpp"
#include "privacy/relay_hops.hpp"
#include "reach/tls_client.hpp"

namespace orva::core {

/// Replaces the route (none: CONNECTs go direct again) and clears the proxy's caches; when the
/// route changed in any host, token or port, shuts down and closes every live tunnel's client.
/// `tls` is what the hops' certificates are checked against (the web roots unless a test gives
/// its own).
void set_relay_route(const DohProxy& proxy, std::optional<RelayRoute> route, TlsClientSettings tls = {});

/// Whether a route is set.
bool relay_route_is_set(const DohProxy& proxy);

}  // namespace orva::core
