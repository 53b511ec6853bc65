// DNS over HTTPS (RFC 8484, POST): the HTTPS client that asks the resolvers, the built-in
// resolver list, and the resolution with its cache and counters on the proxy's state.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "base/secret.hpp"
#include "privacy/proxy_state.hpp"

namespace orva::core {

/// The resolvers the proxy asks, in order, and the roots their certificates must chain to.
/// The shell passes `built_in_doh_resolvers()`; tests pass their own.
struct DohResolvers {
    std::vector<std::string> endpoints;  // https addresses ending in "/dns-query"
    std::string trust_pem;               // PEM certificates
};

/// The two built-in public resolvers with the embedded web roots.
DohResolvers built_in_doh_resolvers();

/// The fixed label the UI page shows for the built-in resolvers (20 characters).
inline constexpr std::string_view kDohResolverLabel = "Cloudflare and Quad9";

/// What one resolver request gave.
struct DohReply {
    long status = 0;
    Bytes body;  // at most 16385 bytes
};

/// The HTTPS client of DNS over HTTPS: HTTP/1.1, https only, no redirects, never a proxy
/// (whatever the environment says), trusting only the given roots, one overall time limit per
/// request. Safe to use from many threads at once.
class DohClient {
public:
    DohClient(std::string user_agent, std::chrono::milliseconds time_limit, std::string trust_pem);
    ~DohClient();
    DohClient(const DohClient&) = delete;
    DohClient& operator=(const DohClient&) = delete;

    /// POSTs a DNS message to `endpoint` as "application/dns-message"; `Io` when no reply came.
    Result<DohReply> post_dns_message(const std::string& endpoint, ByteView query);

private:
    CURL* take_handle();
    void give_back(CURL* handle);

    std::string user_agent_;
    std::chrono::milliseconds time_limit_;
    std::string trust_pem_;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

/// The addresses of a host name (already normalised, not local, not a literal), from the
/// cache or asked of the resolvers in order, A first and AAAA only when A gave none. Never
/// fails: no answer gives an empty list.
std::vector<IpAddress> resolve_host(const DohProxy& proxy, DohClient& client, std::span<const std::string> endpoints,
                                    std::string_view host);

/// Empties the DNS cache and forgets the last name that had no address.
void clear_proxy_caches(const DohProxy& proxy);

/// True when `host` is exactly the last name that had no address and that was under 30
/// seconds ago.
bool resolved_recently(const DohProxy& proxy, std::string_view host);

}  // namespace orva::core
