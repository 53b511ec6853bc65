#include "privacy/proxy.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/threads.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/proxy_peer.hpp"
#include "privacy/proxy_request.hpp"
#include "privacy/proxy_tunnel.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kHeadPiece = 1024;
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::string_view kUserAgent = "orva-dns/1.0";

enum class HeadRead { Complete, Ended };

/// Reads until the buffer holds CR LF CR LF; `Ended` on an error, a time-out, the end of the
/// stream or a buffer that would pass 8192 bytes.
HeadRead read_request_head(int client, std::string& buffer) {
    char piece[kHeadPiece];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HeadRead::Ended;
        if (buffer.size() + static_cast<std::size_t>(n) > kMaxHeadBytes) return HeadRead::Ended;
        buffer.append(piece, static_cast<std::size_t>(n));
    }
    return HeadRead::Complete;
}

void serve_connect(const DohProxy& proxy, int client, DohClient& resolver, std::span<const std::string> endpoints,
                   const std::string& host, std::uint16_t port, std::string_view authorization) {
    if (is_phishing_host(*proxy.filters, host)) {
        proxy.phishing_blocked->fetch_add(1);
        send_all_bytes(client, kProxyRefused);
        return;
    }
    bool local = is_local_host(host);
    bool local_allowed = local_target_allowed(*proxy.local_targets_allowed, *proxy.typed_local_host, host);
    if (local && !local_allowed) {
        send_all_bytes(client, kProxyRefused);
        return;
    }

    std::uint32_t id = proxy.next_connection_id->fetch_add(1);
    {
        std::lock_guard lock(proxy.live_connections->mutex);
        int duplicate = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
        if (duplicate >= 0) {
            auto [it, inserted] = proxy.live_connections->sockets.try_emplace(id, duplicate);
            if (!inserted) {
                close_if_open(it->second);
                it->second = duplicate;
            }
        }
    }

    std::optional<RelayTunnelOpener> route;
    {
        std::lock_guard lock(proxy.relay_route->mutex);
        route = proxy.relay_route->route;
    }
    if (route && *route && !local && !proxy_client_admitted(proxy.options->relay_client_authorization, authorization)) {
        // Only the page view holds the credential for the owner's hops.
        send_all_bytes(client, kProxyAuthenticationRequired);
    } else if (route && *route && !local) {
        auto tunnel = (*route)(host, port);
        if (tunnel) {
            proxy.relayed->fetch_add(1);
            open_connect_tunnel(client, *tunnel);
        } else {
            proxy.relay_failures->fetch_add(1);
            send_all_bytes(client, kProxyUnreachable);
        }
    } else {
        std::vector<IpAddress> addresses;
        if (local) {
            addresses = local_addresses_for(host);
        } else if (auto literal = parse_ip_address(host)) {
            addresses = {*literal};
        } else {
            addresses = resolve_host(proxy, resolver, endpoints, host);
        }
        if (!local && !proxy.local_targets_allowed->load()) keep_public_addresses(addresses);
        std::optional<int> upstream;
        for (const auto& address : addresses) {
            auto connected = connect_upstream(proxy, address, port);
            if (connected) {
                upstream = *connected;
                break;
            }
        }
        if (upstream)
            open_connect_tunnel(client, *upstream);
        else
            send_all_bytes(client, kProxyUnreachable);
    }

    std::lock_guard lock(proxy.live_connections->mutex);
    auto it = proxy.live_connections->sockets.find(id);
    if (it != proxy.live_connections->sockets.end()) {
        close_if_open(it->second);
        proxy.live_connections->sockets.erase(it);
    }
}

void proxy_connection_thread(DohProxy proxy, int client, std::shared_ptr<DohClient> resolver,
                             std::shared_ptr<const std::vector<std::string>> endpoints,
                             std::shared_ptr<std::atomic<std::size_t>> live_count) {
    (void)handle_proxy_connection(proxy, client, *resolver, *endpoints);
    live_count->fetch_sub(1);
}

void proxy_accept_loop(int listener, DohProxy proxy, std::shared_ptr<DohClient> resolver,
                       std::shared_ptr<const std::vector<std::string>> endpoints,
                       std::shared_ptr<std::atomic<std::size_t>> live_count) {
    while (true) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // Only the owner's own programs may use the proxy (and with it the relay hops and
        // the local-network opening).
        if (!is_own_loopback_peer(client, peer)) {
            ::close(client);
            continue;
        }
        if (live_count->load() >= kMaxProxyConnections) {
            ::close(client);
            continue;
        }
        int one = 1;  // tunnels carry interactive TLS: no Nagle delay on small writes
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        live_count->fetch_add(1);
        auto started = start_detached([proxy, client, resolver, endpoints, live_count] {
            proxy_connection_thread(proxy, client, resolver, endpoints, live_count);
        });
        if (!started) {
            live_count->fetch_sub(1);
            ::close(client);
        }
    }
}

}  // namespace

Status handle_proxy_connection(const DohProxy& proxy, int client, DohClient& resolver,
                               std::span<const std::string> endpoints) {
    if (!set_socket_read_limit(client, proxy.options->client_read_limit)) {
        ::close(client);
        return fail(CoreError::io());
    }
    std::string buffer;
    if (read_request_head(client, buffer) != HeadRead::Complete) {
        ::close(client);
        return fail(CoreError::io());
    }
    ProxyRequest request = parse_proxy_request(buffer);
    switch (request.kind) {
        case ProxyRequest::Kind::Connect:
            serve_connect(proxy, client, resolver, endpoints, request.host, request.port,
                          proxy_authorization_in(buffer).value_or(""));
            break;
        case ProxyRequest::Kind::PlainHttp:
            if (is_local_host(request.host) &&
                local_target_allowed(*proxy.local_targets_allowed, *proxy.typed_local_host, request.host) &&
                take_local_grant(*proxy.typed_local_host, request.forwarded)) {
                return forward_plain_http(proxy, client, {request.host, std::move(request.forwarded), request.port});
            }
            send_all_bytes(client, kProxyRefused);
            break;
        case ProxyRequest::Kind::Refused: send_all_bytes(client, kProxyRefused); break;
    }
    ::close(client);
    return {};
}

Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(CoreError::io(errno));
    sockaddr_storage address;
    socklen_t length = make_socket_address(IpAddress::v4(127, 0, 0, 1), 0, address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        int error_number = errno;
        ::close(listener);
        return fail(CoreError::io(error_number));
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    std::optional<std::pair<IpAddress, std::uint16_t>> bound_address;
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
    auto resolver_limit = options.resolver_limit;
    proxy.options = std::make_shared<const ProxyOptions>(std::move(options));
    auto resolver = std::make_shared<DohClient>(std::string(kUserAgent), resolver_limit,
                                                std::move(resolvers.trust_pem));
    auto endpoints = std::make_shared<const std::vector<std::string>>(std::move(resolvers.endpoints));
    auto live_count = std::make_shared<std::atomic<std::size_t>>(0);
    auto started = start_detached([listener, proxy, resolver, endpoints, live_count] {
        proxy_accept_loop(listener, proxy, resolver, endpoints, live_count);
    });
    if (!started) {
        ::close(listener);
        return fail(started.error());
    }
    return proxy;
}

}  // namespace orva::core
