// The plain TCP connection to the owner's relay: the name resolved with the system resolver and
// each address tried in turn.
#pragma once

#include <chrono>
#include <string_view>

#include "base/errors.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// How long one connect to a resolved relay address may take.
inline constexpr std::chrono::milliseconds kRelayConnectLimit{10'000};

/// Resolves "host:port" (the last ":" splits them) and gives the first address that accepts a
/// TCP connection within `limit`. Refusals: "the relay's name could not be found", "the relay
/// could not be reached".
Result<Socket> connect_relay_plain(std::string_view host_and_port,
                                   std::chrono::milliseconds limit = kRelayConnectLimit);

}  // namespace orva::core
