// Two TCP sockets connected to each other over 127.0.0.1: how a TLS connection reaches its user
// as a plain socket.
#pragma once

#include <utility>

#include "base/errors.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// The connecting end and the accepted end of one loopback connection. A connection another
/// process makes to the short-lived listener meanwhile is accepted and closed; only the one from
/// our own connecting socket's address is kept. `Io` on any failure, with nothing left open.
Result<std::pair<Socket, Socket>> loopback_socket_pair();

}  // namespace orva::core
