/*
 * Builds a connected pair of TCP sockets inside one process by listening on loopback, connecting
 * to that listener and accepting until the connection from our own socket turns up. The listener
 * lives only for the length of the call.
 */
#include "reach/loopback_pair.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orva::core {

namespace {

// Compares field by field, leaving the padding in sockaddr_in out of the decision.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

Result<std::pair<Socket, Socket>> loopback_socket_pair() {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return fail(CoreError::io());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero at bind, so the kernel picks a free one; getsockname then writes it
    // into address, which the connect below relies on.
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), 8) != 0 ||
        ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(CoreError::io());
    }

    Socket connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connecting.valid()) return fail(CoreError::io());
    int rc;
    do rc = ::connect(connecting.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    // The local address of the connecting socket identifies it among whatever the listener
    // accepts.
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    if (rc != 0 || ::getsockname(connecting.fd(), reinterpret_cast<sockaddr*>(&own), &own_length) != 0)
        return fail(CoreError::io());

    while (true) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a connection dropped while queued says nothing about ours, so
            // the wait goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return fail(CoreError::io());
        }
        Socket accepted(fd);
        if (peer_length == sizeof peer && same_address(peer, own))
            return std::pair{std::move(connecting), std::move(accepted)};
        // someone else's connection: closed as `accepted` goes
    }
}

}  // namespace orva::core
