// The local proxy's shared state (`DohProxy`): the DNS cache and the name that had no address,
// the counters the privacy panel shows, the relay route, the live tunnels and the options. The
// resolution (doh) and the server (proxy) both use it; neither includes the other.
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

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "base/secret.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/relay_hops.hpp"

namespace orva::core {

using ProxyClock = std::chrono::steady_clock;

/// Opens a tunnel to host:port through the owner's relay hops and gives its socket.
using RelayTunnelOpener = std::function<Result<int>(std::string_view host, std::uint16_t port)>;

/// Connects a TCP socket to an address within a time limit and gives it.
using ProxyConnector =
    std::function<Result<int>(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds time_limit)>;

/// The proxy's time limits and its clock; tests shorten them and move the clock themselves.
struct ProxyOptions {
    std::chrono::milliseconds client_read_limit{10'000};  // waiting for a client's bytes
    std::chrono::milliseconds head_limit{5'000};          // a client's whole request head
    std::chrono::milliseconds connect_limit{10'000};      // each upstream connection
    std::chrono::milliseconds resolver_limit{8'000};      // each resolver request
    std::function<ProxyClock::time_point()> clock = [] { return ProxyClock::now(); };
    // None: a plain TCP connect. A serving loop waits for it on the plain http path, so an
    // injected connector must answer at once (tests connect on loopback only).
    ProxyConnector connect = nullptr;
    /// The Proxy-Authorization value a CONNECT must carry to go through the relay hops (the page
    /// view's per-run credential); empty: none is asked.
    SecretString relay_client_authorization;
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
    std::optional<RelayRoute> hops;  // the owner's hops behind `route`, when it is theirs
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

}  // namespace orva::core
