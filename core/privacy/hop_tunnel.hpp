// The route through the owner's two relay hops: TLS to hop 1, a CONNECT through it to hop 2, TLS
// to hop 2 inside that tunnel, a CONNECT through hop 2 to the site. Each call owns the sockets it
// opened and closes them when it fails; the caller never closes what a failed call gave up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"
#include "link/transport.hpp"
#include "privacy/relay_hops.hpp"
#include "reach/tls_client.hpp"

namespace orva::core {

/// How long each read of a hop's reply may wait.
inline constexpr std::chrono::milliseconds kHopReplyLimit{30'000};

/// Sends "CONNECT host:port" with the bearer token over the stream and reads the reply head byte
/// by byte, so no byte of the tunnel is taken. Socket failures are `Io`; refusals: "a relay hop
/// gave no usable answer", "a relay hop refused that address" (403), "a relay hop refused its
/// token" (407), "a relay hop could not reach the next step" (anything else but 200). The stream
/// stays the caller's either way.
Status open_hop_tunnel(const Socket& stream, std::string_view host, std::uint16_t port, const SecretString& token,
                       std::chrono::milliseconds reply_limit = kHopReplyLimit);

/// A plain stream to host:443 through both hops, or the first failure ("the relay carries https
/// sites only" for another port or a host that is no name or address). `tls` is what the hops'
/// certificates are checked against (the web roots unless a test gives its own).
Result<Socket> connect_via_relay_hops(const RelayRoute& route, std::string_view host, std::uint16_t port,
                                      const TlsClientSettings& tls = {});

}  // namespace orva::core
