// A TCP connection to one address with a limit on how long the connect may take.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// A blocking TCP socket connected to the address, or `Io` when the connect fails or has not
/// finished within `limit`.
Result<Socket> tcp_connect(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds limit);

/// A blocking TCP socket connected to the socket address, under the same rules.
Result<Socket> tcp_connect(const sockaddr_storage& target, socklen_t length, std::chrono::milliseconds limit);

}  // namespace orva::core
