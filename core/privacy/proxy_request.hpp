// The local proxy's reading of a request head: a CONNECT target, a plain http request to
// forward to a local host (its head rewritten), or a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::core {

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
    std::string forwarded;      // PlainHttp: the rewritten head and the body bytes already read
    std::string authorization;  // Connect: the head's Proxy-Authorization value, empty without one
};

/// Reads a complete head (everything up to and including the first CR LF CR LF) followed by
/// the body bytes already received.
ProxyRequest parse_proxy_request(std::string_view buffer);

}  // namespace orva::core
