#include "privacy/relay_route.hpp"

#include <memory>

#include "privacy/doh.hpp"
#include "privacy/hop_tunnel.hpp"
#include "privacy/proxy_tunnel.hpp"
#include "reach/socket_io.hpp"

namespace orva::core {

void set_relay_route(const DohProxy& proxy, std::optional<RelayRoute> route, TlsClientSettings tls) {
    bool changed = false;
    {
        std::lock_guard lock(proxy.relay_route->mutex);
        const auto& old = proxy.relay_route->hops;
        changed = old.has_value() != route.has_value() || (old && routes_differ(*old, *route)) ||
                  (!old && proxy.relay_route->route.has_value());
        if (route) {
            // The connection threads copy this opener out under the lock; the route it holds is
            // shared and wiped when the last copy goes.
            auto hops = std::make_shared<const RelayRoute>(*route);
            auto settings = std::make_shared<const TlsClientSettings>(std::move(tls));
            proxy.relay_route->route = [hops, settings](std::string_view host, std::uint16_t port) -> Result<int> {
                Socket tunnel = ORVA_TRY(connect_via_relay_hops(*hops, host, port, *settings));
                return tunnel.release();
            };
        } else {
            proxy.relay_route->route.reset();
        }
        // The old hops' tokens wipe themselves as they are replaced.
        proxy.relay_route->hops = std::move(route);
    }
    clear_proxy_caches(proxy);
    if (!changed) return;
    std::lock_guard lock(proxy.live_connections->mutex);
    for (auto& [id, socket] : proxy.live_connections->sockets) {
        socket_shutdown(socket);
        close_if_open(socket);
    }
    proxy.live_connections->sockets.clear();
}

bool relay_route_is_set(const DohProxy& proxy) {
    std::lock_guard lock(proxy.relay_route->mutex);
    return proxy.relay_route->route.has_value();
}

}  // namespace orva::core
