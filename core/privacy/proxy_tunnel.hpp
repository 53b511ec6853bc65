// The local proxy's tunnels: the fixed replies, connecting upstream, and copying the bytes of a
// CONNECT tunnel or a forwarded plain http request both ways. The socket helpers here are shared
// by the proxy's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "privacy/proxy_state.hpp"

namespace orva::core {

/// Fixed replies, byte for byte.
inline constexpr std::string_view kProxyRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kProxyUnreachable =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kProxyTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

/// What the plain http path forwards to a local host (the serving loop relays it).
struct ForwardRequest {
    std::string host;
    std::string bytes;
    std::uint16_t port = 0;
};

/// Closes a descriptor that is open (not negative).
void close_if_open(int fd);

/// Sends every byte; never raises SIGPIPE. False when the peer took not all of them.
bool send_all_bytes(int fd, std::string_view bytes);

/// How long one read of the socket may wait; false when it cannot be set.
bool set_socket_read_limit(int fd, std::chrono::milliseconds limit);
/// Reads of the socket wait as long as it takes.
bool remove_socket_read_limit(int fd);

/// A non-blocking TCP socket (no Nagle delay) whose connection has begun; `in_progress` until
/// it is writable, when `finished_connect_error` tells how it went.
struct BegunConnect {
    int fd = -1;
    bool in_progress = false;
};
Result<BegunConnect> begin_tcp_connect(const IpAddress& address, std::uint16_t port);

/// 0 when the connection begun on `fd` is made, else its errno.
int finished_connect_error(int fd);

/// A connected TCP socket to the address, through the proxy's connector when it has one.
Result<int> connect_upstream(const DohProxy& proxy, const IpAddress& address, std::uint16_t port);

/// Copies bytes both ways until both directions have ended; closes both sockets.
Status relay_both_ways(int client, int upstream);

/// Sends the 200 reply and relays between the client and `upstream`; closes `upstream` (the
/// client stays the caller's).
void open_connect_tunnel(int client, int upstream);

}  // namespace orva::core
