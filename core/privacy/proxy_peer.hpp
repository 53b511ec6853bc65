// The local proxy's peer check: only the owner's own programs may use it (and with it the relay
// hops and the local-network opening), so a client's loopback socket must belong to this user.
// The kernel is asked by sock_diag, else through /proc/net/tcp and tcp6.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "base/ip_address.hpp"

namespace orva::core {

/// One row of /proc/net/tcp or /proc/net/tcp6.
struct TcpTableRow {
    IpAddress local;
    std::uint16_t local_port = 0;
    IpAddress remote;
    std::uint16_t remote_port = 0;
    unsigned state = 0;
    uid_t uid = 0;
};

/// The rows of a /proc/net/tcp or /proc/net/tcp6 text; lines that do not parse are skipped.
std::vector<TcpTableRow> parse_tcp_table(std::string_view text);

/// The user owning the loopback socket at `peer` that is connected to `local` (our side),
/// asked of the kernel (sock_diag, else /proc/net/tcp and tcp6); none when it is not found.
std::optional<uid_t> loopback_peer_uid(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& local,
                                       std::uint16_t local_port);

/// True when the accepted connection `client` comes from `peer` on this computer's loopback and
/// its socket belongs to the user running Orva.
bool is_own_loopback_peer(int client, const sockaddr_storage& peer);

}  // namespace orva::core
