// The local proxy of the page view (`DohProxy`): CONNECT tunnels for https sites and plain http
// forwarding to local hosts, on 127.0.0.1 only, for this user's programs only, with names
// resolved over HTTPS, phishing hosts refused and public names kept out of the local network.
// Its parts: request parsing (proxy_request), tunnels (proxy_tunnel), the peer check
// (proxy_peer), the shared state (proxy_state); this is the server.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/errors.hpp"
#include "privacy/doh.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/proxy_state.hpp"

namespace orva::core {

/// At most this many client connections are served at once.
inline constexpr std::size_t kMaxProxyConnections = 256;

/// Binds the proxy to 127.0.0.1 on a port the system picks and starts its accept thread,
/// which runs for the life of the process. The socket error when binding fails.
Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options = {});

/// Serves one client connection from its first byte to its close; closes `client`.
Status handle_proxy_connection(const DohProxy& proxy, int client, DohClient& resolver,
                               std::span<const std::string> endpoints);

}  // namespace orva::core
