// The three pump threads of one TLS connection: between the real network socket and one end of
// a loopback pair, so that the user of the connection holds a plain socket. The socket reader
// decrypts what the server sends into the pump end; the local reader takes what the user writes;
// the writer encrypts it and sends it, with the replies the protocol needs and the closing alert.
#pragma once

#include <cstdint>

#include "link/transport.hpp"
#include "reach/tls_client.hpp"

namespace orva::core {

/// Plaintext taken from the user and not yet sent as records, above which the local reader waits
/// (exactly this much still reads).
inline constexpr std::uint64_t kTlsInFlightLimit = 1'048'576;

/// Whether the local reader may read more with this much plaintext in flight.
constexpr bool tls_pump_may_read(std::uint64_t in_flight) { return in_flight <= kTlsInFlightLimit; }

/// Starts the pumps for a client whose handshake is done. They are detached and end by
/// themselves: the user closing its end sends the closing alert and ends them; the server
/// closing its side gives the user end of stream after all decrypted data. When the pumps cannot
/// be started both sockets are shut down, so the user's end reads end of stream.
void start_tls_pumps(TlsClient client, Socket network, Socket pump_end);

}  // namespace orva::core
