/*
 * Sets up the listening socket and the state shared by the whole proxy, then serves CONNECT
 * requests on threads of their own. start_doh_proxy builds one DohProxy, whose copies share their
 * state through shared pointers, and gives the loops a handler that starts a thread for a CONNECT.
 * That thread runs serve_connect: refusals, the credential check, registration, then
 * open_connect_upstream, which goes through the relay route or direct. Afterwards the handler
 * gives back the client's place in live_count and closes the socket.
 */
#include "privacy/proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/threads.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/proxy_loop.hpp"
#include "privacy/proxy_request.hpp"
#include "privacy/proxy_tunnel.hpp"

namespace orva::core {
namespace {

constexpr std::string_view kUserAgent = "orva-dns/1.0";

/// How many serving loops share the listener.
std::size_t serving_loop_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8); }

/// Registers a CONNECT client in `live_connections`, so that a route change can cut it; its id.
std::uint32_t register_tunnel(const DohProxy& proxy, int client) {
    std::uint32_t id = proxy.next_connection_id->fetch_add(1);
    std::lock_guard lock(proxy.live_connections->mutex);
    // The table holds a descriptor of its own for the same socket: a shutdown through it cuts the
    // client, and closing the client's own number elsewhere cannot leave the table pointing at a
    // reused one.
    int duplicate = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (duplicate >= 0) {
        auto [it, inserted] = proxy.live_connections->sockets.try_emplace(id, duplicate);
        // The counter starts again at 0 after 2^32 ids, so an old entry may still hold this one;
        // its descriptor is closed before it is replaced.
        if (!inserted) {
            close_if_open(it->second);
            it->second = duplicate;
        }
    }
    return id;
}

// Closes the table's copy of the descriptor. While that copy is open the socket stays open, and
// the client would not see its end when the handler closes its own descriptor.
void deregister_tunnel(const DohProxy& proxy, std::uint32_t id) {
    std::lock_guard lock(proxy.live_connections->mutex);
    auto it = proxy.live_connections->sockets.find(id);
    if (it != proxy.live_connections->sockets.end()) {
        close_if_open(it->second);
        proxy.live_connections->sockets.erase(it);
    }
}

}  // namespace

std::optional<RelayTunnelOpener> current_relay_route(const DohProxy& proxy) {
    // The opener is copied under the lock and called after its release, so a slow connect through
    // the hops does not hold up a route change.
    std::lock_guard lock(proxy.relay_route->mutex);
    return proxy.relay_route->route;
}

std::optional<int> open_connect_upstream(const DohProxy& proxy, DohClient& resolver,
                                         std::span<const std::string> endpoints, const std::string& host,
                                         std::uint16_t port, const std::optional<RelayTunnelOpener>& route) {
    bool local = is_local_host(host);
    if (route && *route && !local) {
        auto tunnel = (*route)(host, port);
        // A failed relay ends the attempt; going on to the direct path would bypass the owner's
        // hops.
        if (!tunnel) {
            proxy.relay_failures->fetch_add(1);
            return std::nullopt;
        }
        proxy.relayed->fetch_add(1);
        return *tunnel;
    }
    std::vector<IpAddress> addresses;
    if (local) {
        addresses = local_addresses_for(host);
    } else if (auto literal = parse_ip_address(host)) {
        addresses = {*literal};
    } else {
        addresses = resolve_host(proxy, resolver, endpoints, host);
    }
    if (!local && !proxy.local_targets_allowed->load()) keep_public_addresses(addresses);
    for (const auto& address : addresses) {
        if (auto connected = connect_upstream(proxy, address, port)) return *connected;
    }
    return std::nullopt;
}

void serve_connect(const DohProxy& proxy, int client, DohClient& resolver, std::span<const std::string> endpoints,
                   const std::string& host, std::uint16_t port, std::string_view authorization) {
    if (is_phishing_host(*proxy.filters, host)) {
        proxy.phishing_blocked->fetch_add(1);
        send_all_bytes(client, kProxyRefused);
        return;
    }
    if (is_local_host(host) && !local_target_allowed(*proxy.local_targets_allowed, *proxy.typed_local_host, host)) {
        send_all_bytes(client, kProxyRefused);
        return;
    }
    // One reading of the route decides both the credential check and the way out.
    auto route = current_relay_route(proxy);
    if (route && *route && !is_local_host(host) &&
        !proxy_client_admitted(proxy.options->relay_client_authorization, authorization)) {
        // Only the page view holds the credential for the owner's hops.
        send_all_bytes(client, kProxyAuthenticationRequired);
        return;
    }
    // Registered before the upstream is opened, so the entry also covers a client still waiting
    // for its connection.
    std::uint32_t id = register_tunnel(proxy, client);
    if (auto upstream = open_connect_upstream(proxy, resolver, endpoints, host, port, route)) {
        open_connect_tunnel(client, *upstream);
    } else {
        send_all_bytes(client, kProxyUnreachable);
    }
    deregister_tunnel(proxy, id);
}

Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(CoreError::io(errno));
    sockaddr_storage address;
    socklen_t length = make_socket_address(IpAddress::v4(127, 0, 0, 1), 0, address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        // close may change errno, so the bind or listen error is saved first.
        int error_number = errno;
        ::close(listener);
        return fail(CoreError::io(error_number));
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    std::optional<std::pair<IpAddress, std::uint16_t>> bound_address;
    // Port 0 was asked for, so the port the system chose has to be read back.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        bound_address = from_socket_address(bound);
    }
    if (!bound_address) {
        ::close(listener);
        return fail(CoreError::io());
    }

    auto counter = [] { return std::make_shared<std::atomic<std::uint32_t>>(0); };
    DohProxy proxy{
        std::make_shared<DnsCache>(),
        counter(),
        counter(),
        std::make_shared<MissingName>(),
        std::make_shared<RelayRouteSlot>(),
        std::make_shared<const FilterSets>(std::move(filters)),
        counter(),
        counter(),
        counter(),
        std::make_shared<LiveConnections>(),
        counter(),
        rule.local_targets_allowed,
        rule.typed_local_host,
        bound_address->second,
        nullptr,
    };
    // Read now because the next statement moves options away.
    auto resolver_limit = options.resolver_limit;
    proxy.options = std::make_shared<const ProxyOptions>(std::move(options));
    auto resolver = std::make_shared<DohClient>(std::string(kUserAgent), resolver_limit,
                                                std::move(resolvers.trust_pem));
    auto endpoints = std::make_shared<const std::vector<std::string>>(std::move(resolvers.endpoints));
    auto live_count = std::make_shared<std::atomic<std::size_t>>(0);
    auto config = std::make_shared<ProxyLoopConfig>();
    // The options must be in place by now: this copy and the handler's take the pointer as it is,
    // and the loops read their limits through it.
    config->proxy = proxy;
    config->listener = listener;
    config->live_count = live_count;
    // accept_clients has already counted this client, so the handler must give that place back on
    // both paths, whether its thread ran or could not be started. The captured shared pointers
    // keep the resolver and the endpoints alive for the detached threads.
    config->serve_connect = [proxy, resolver, endpoints, live_count](int client, ProxyRequest request) {
        auto started = start_detached([proxy, resolver, endpoints, live_count, client, request = std::move(request)] {
            serve_connect(proxy, client, *resolver, *endpoints, request.host, request.port, request.authorization);
            live_count->fetch_sub(1);  // free before the client sees its end
            ::close(client);
        });
        if (!started) {
            ::close(client);
            live_count->fetch_sub(1);
        }
    };
    // An error means that no loop is running, so the listener is still this function's to close.
    if (auto started = start_proxy_loops(std::move(config), serving_loop_count()); !started) {
        ::close(listener);
        return fail(started.error());
    }
    return proxy;
}

}  // namespace orva::core
