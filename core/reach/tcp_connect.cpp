/*
 * Connects with a time limit by starting the connect on a non-blocking socket, polling until it is
 * writable or the deadline passes, and then making the socket blocking again. The overload for an
 * IP address builds the socket address and passes it on.
 */
#include "reach/tcp_connect.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace orva::core {

Result<Socket> tcp_connect(const sockaddr_storage& target, socklen_t length, std::chrono::milliseconds limit) {
    Socket socket(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return fail(CoreError::io());
    int rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target), length);
    if (rc != 0 && errno != EINPROGRESS) return fail(CoreError::io());
    if (rc != 0) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int ready;
        do {
            // Worked out again on each round, so interrupted polls do not stretch the limit. The
            // clamp to 0 matters because a negative timeout makes poll wait without end.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            pollfd waiting{socket.fd(), POLLOUT, 0};
            ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t error_length = sizeof error;
        // A failed connect also wakes the poll, so SO_ERROR has to tell success from failure.
        if (ready != 1 || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0)
            return fail(CoreError::io());
    }
    // Later reads and writes expect to block up to their own limits, not to return EAGAIN at once.
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(CoreError::io());
    return socket;
}

Result<Socket> tcp_connect(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds limit) {
    sockaddr_storage target{};
    socklen_t length = make_socket_address(address, port, target);
    return tcp_connect(target, length, limit);
}

}  // namespace orva::core
