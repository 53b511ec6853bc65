// A TLS connection that its user sees as a plain TCP socket: the handshake on the caller's
// thread, then the pumps carry the records (used for https relays and relay hops).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/errors.hpp"
#include "link/transport.hpp"
#include "reach/relay_connect.hpp"
#include "reach/tls_client.hpp"

namespace orva::core {

/// Runs the TLS handshake over the connected socket (owned from here on) for the server named
/// `host`, starts the pumps, and gives the user's end of a loopback pair. Refusals: "not a relay
/// address" for a host that is no DNS name or IP address, "the relay's certificate is not valid
/// for its address" for any failed handshake (a certificate that does not verify for the name,
/// no answer within the handshake limit, a server that closed); `Crypto` when the client cannot
/// be made, `Io` for socket options and the loopback pair.
Result<Socket> connect_tls_pumped(Socket socket, std::string_view host, const TlsClientSettings& settings = {});

/// `connect_relay_plain` to "host:port", then `connect_tls_pumped` for the host.
Result<Socket> connect_relay_tls(std::string_view host, std::uint16_t port, const TlsClientSettings& settings = {},
                                 std::chrono::milliseconds connect_limit = kRelayConnectLimit);

}  // namespace orva::core
