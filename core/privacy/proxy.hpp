// The local proxy of the page view (`DohProxy`): CONNECT tunnels for https sites and plain http
// forwarding to local hosts, on 127.0.0.1 only, for this user's programs only, with names
// resolved over HTTPS, phishing hosts refused and public names kept out of the local network.
// Its parts: request parsing (proxy_request), tunnels (proxy_tunnel), the peer check
// (proxy_peer), the shared state (proxy_state), the serving loops (proxy_loop); this starts
// them and serves CONNECT requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// Binds the proxy to 127.0.0.1 on a port the system picks and starts its serving loops, which
/// run for the life of the process. The socket error when binding fails.
Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options = {});

/// The upstream socket of a CONNECT tunnel to host:port: through the relay route when one is
/// set and the host is not local (counted in `relayed` or `relay_failures`), else direct at the
/// host's addresses (public ones only while local targets are not allowed); none when it cannot
/// be reached.
std::optional<int> open_connect_upstream(const DohProxy& proxy, DohClient& resolver,
                                         std::span<const std::string> endpoints, const std::string& host,
                                         std::uint16_t port, const std::optional<RelayTunnelOpener>& route);

/// The relay route set on the proxy now, if any.
std::optional<RelayTunnelOpener> current_relay_route(const DohProxy& proxy);

/// Serves a CONNECT request for host:port whose head is read, on the client's own thread: the
/// refusals, then the tunnel (registered in `live_connections` while it lives) or the 502 reply.
/// While a relay route is set, a CONNECT to a public host must carry the page view's credential
/// (`authorization`, the head's Proxy-Authorization value) or gets 407. The client stays the
/// caller's.
void serve_connect(const DohProxy& proxy, int client, DohClient& resolver, std::span<const std::string> endpoints,
                   const std::string& host, std::uint16_t port, std::string_view authorization);

}  // namespace orva::core
