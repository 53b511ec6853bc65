// The local proxy of the page view: CONNECT tunnels for https sites and plain http forwarding
// to local hosts, on 127.0.0.1 only, with names resolved over HTTPS, phishing hosts refused and
// public names kept out of the local network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "privacy/doh.hpp"
#include "base/errors.hpp"
#include "privacy/filters.hpp"
#include "base/ip_address.hpp"
#include "privacy/local_guard.hpp"

#include <sys/types.h>

namespace orva::core {

using ProxyClock = std::chrono::steady_clock;

/// Fixed replies, byte for byte.
inline constexpr std::string_view kProxyRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kProxyUnreachable =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kProxyTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

/// At most this many client connections are served at once.
inline constexpr std::size_t kMaxProxyConnections = 256;

/// Opens a tunnel to host:port through the owner's relay hops and gives its socket.
using RelayTunnelOpener = std::function<Result<int>(std::string_view host, std::uint16_t port)>;

/// Connects a TCP socket to an address within a time limit and gives it.
using ProxyConnector = std::function<Result<int>(const IpAddress& address, std::uint16_t port,
                                                 std::chrono::milliseconds time_limit)>;

/// The proxy's time limits and its clock; tests shorten them and move the clock themselves.
struct ProxyOptions {
    std::chrono::milliseconds client_read_limit{10'000};  // waiting for a client's bytes
    std::chrono::milliseconds connect_limit{10'000};      // each upstream connection
    std::chrono::milliseconds resolver_limit{8'000};      // each resolver request
    std::function<ProxyClock::time_point()> clock = [] { return ProxyClock::now(); };
    ProxyConnector connect = nullptr;  // none: a plain TCP connect
};

struct DnsCacheEntry {
    std::vector<IpAddress> addresses;
    ProxyClock::time_point expiry;
};

/// At most this many names are cached; the cache is emptied when it is full.
inline constexpr std::size_t kMaxDnsCacheEntries = 2048;

struct DnsCache {
    std::mutex mutex;
    std::unordered_map<std::string, DnsCacheEntry> entries;
};

struct MissingName {
    std::mutex mutex;
    std::optional<std::pair<std::string, ProxyClock::time_point>> name;
};

struct RelayRouteSlot {
    std::mutex mutex;
    std::optional<RelayTunnelOpener> route;
};

/// Duplicates of the client sockets of live tunnels, so a route change can cut them all.
struct LiveConnections {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, int> sockets;
};

using ProxyCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

/// The proxy's shared state: shared handles, cheap to copy; it lives while any copy does.
struct DohProxy {
    std::shared_ptr<DnsCache> dns_cache;
    ProxyCounter lookups;   // lookups that ended with a parsed answer (cache hits not counted)
    ProxyCounter failures;  // lookups that got no usable answer at all
    std::shared_ptr<MissingName> last_missing_name;
    std::shared_ptr<RelayRouteSlot> relay_route;
    std::shared_ptr<const FilterSets> filters;
    ProxyCounter phishing_blocked;
    ProxyCounter relayed;
    ProxyCounter relay_failures;
    std::shared_ptr<LiveConnections> live_connections;
    ProxyCounter next_connection_id;
    std::shared_ptr<std::atomic<bool>> local_targets_allowed;
    std::shared_ptr<TypedLocalHost> typed_local_host;
    std::uint16_t port = 0;
    std::shared_ptr<const ProxyOptions> options;
};

/// What the plain http path forwards to a local host.
struct ForwardRequest {
    std::string host;
    std::string bytes;
    std::uint16_t port = 0;
};

/// Binds the proxy to 127.0.0.1 on a port the system picks and starts its accept thread,
/// which runs for the life of the process. The socket error when binding fails.
Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options = {});

/// Serves one client connection from its first byte to its close; closes `client`.
Status handle_proxy_connection(const DohProxy& proxy, int client, DohClient& resolver,
                               std::span<const std::string> endpoints);

/// Connects to the local host and relays the request and the reply; closes `client`.
Status forward_plain_http(const DohProxy& proxy, int client, const ForwardRequest& request);

/// Copies bytes both ways until both directions have ended; closes both sockets.
Status relay_both_ways(int client, int upstream);

/// True for "connection", "proxy-connection", "keep-alive" and "proxy-authorization" in any
/// ASCII case.
bool is_hop_by_hop_header(std::string_view name);

/// The host of a CONNECT or http target as the proxy uses it: a bracketed IPv6 literal in
/// canonical form without brackets, an IPv4 literal as written, or a lower-cased host name;
/// none for anything else.
std::optional<std::string> normalize_connect_host(std::string_view host);

/// How the proxy reads a request head: a CONNECT target, a plain http request to forward, or
/// a refusal.
struct ProxyRequest {
    enum class Kind { Connect, PlainHttp, Refused };
    Kind kind = Kind::Refused;
    std::string host;
    std::uint16_t port = 0;
    std::string forwarded;  // PlainHttp: the rewritten head and the body bytes already read
};

/// Reads a complete head (everything up to and including the first CR LF CR LF) followed by
/// the body bytes already received.
ProxyRequest parse_proxy_request(std::string_view buffer);

/// One row of /proc/net/tcp or /proc/net/tcp6.
struct TcpTableRow {
    IpAddress local;
    std::uint16_t local_port = 0;
    IpAddress remote;
    std::uint16_t remote_port = 0;
    unsigned state = 0;
    uid_t uid = 0;
};

/// The rows of a /proc/net/tcp or /proc/net/tcp6 text; lines that do not parse are skipped.
std::vector<TcpTableRow> parse_tcp_table(std::string_view text);

/// The user owning the loopback socket at `peer` that is connected to `local` (our side),
/// asked of the kernel (sock_diag, else /proc/net/tcp and tcp6); none when it is not found.
std::optional<uid_t> loopback_peer_uid(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& local,
                                       std::uint16_t local_port);

}  // namespace orva::core
