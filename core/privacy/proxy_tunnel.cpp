/*
 * Connects TCP sockets upstream and copies bytes between two sockets until both directions have
 * ended. A direct connect starts non-blocking so that poll can bound the wait, then returns to
 * blocking mode, which the copy loops rely on. A tunnel runs one direction on a new thread and the
 * other on the calling thread, and end of input in one direction is passed on as a half-close
 * while the other continues. The relay owns both descriptors it is given and closes them on
 * success and failure alike, so a caller that keeps its socket hands over a duplicate.
 */
#include "privacy/proxy_tunnel.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/threads.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;  // left uninitialised: idle tunnels touch little of it

/// Closes `fd` and gives the `Io` failure with `error_number`.
std::unexpected<CoreError> close_and_fail(int fd, int error_number) {
    ::close(fd);
    return fail(CoreError::io(error_number));
}

Result<int> plain_tcp_connect(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds limit) {
    auto begun = begin_tcp_connect(address, port);
    if (!begun) return fail(begun.error());
    int fd = begun->fd;
    if (begun->in_progress) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        // errno is read into the argument before the helper closes the socket, so the close cannot
        // replace it.
        if (ready < 0) return close_and_fail(fd, errno);
        if (ready == 0) return close_and_fail(fd, ETIMEDOUT);
        // poll reports a failed connection as ready too; only the socket's pending error tells the
        // two apart.
        if (int error = finished_connect_error(fd); error != 0) return close_and_fail(fd, error);
    }
    // Left non-blocking, the first recv without data would give EAGAIN, which the copy loop takes
    // for the end of the stream.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close_and_fail(fd, errno);
    return fd;
}

}  // namespace

Result<BegunConnect> begin_tcp_connect(const IpAddress& address, std::uint16_t port) {
    sockaddr_storage target;
    socklen_t length = make_socket_address(address, port, target);
    int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(CoreError::io(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), length);
    // EINPROGRESS is the usual answer of a non-blocking connect; a return of 0 means the
    // connection is already made and needs no wait.
    if (rc != 0 && errno != EINPROGRESS) return close_and_fail(fd, errno);
    return BegunConnect{fd, rc != 0};
}

int finished_connect_error(int fd) {
    int error = 0;
    socklen_t error_length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call would report 0 for the same failed
    // connection.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return errno;
    return error;
}

void close_if_open(int fd) {
    if (fd >= 0) ::close(fd);
}

bool send_all_bytes(int fd, std::string_view bytes) {
    // send may take part of the bytes: if it takes 3 of 10, the next round offers the remaining 7.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool set_socket_read_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // 1500 ms becomes 1 s and 500000 us. A limit of 0 gives an all-zero timeval, which the socket
    // reads as no limit.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool remove_socket_read_limit(int fd) { return set_socket_read_limit(fd, std::chrono::milliseconds(0)); }

Result<int> connect_upstream(const DohProxy& proxy, const IpAddress& address, std::uint16_t port) {
    const auto& options = *proxy.options;
    if (options.connect) return options.connect(address, port, options.connect_limit);
    return plain_tcp_connect(address, port, options.connect_limit);
}

Status relay_both_ways(int client, int upstream) {
    // The copier thread gets descriptors of its own, so each thread closes what it used. If the
    // first duplication fails the second is not tried, which keeps errno from the first.
    int client_writer = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    int upstream_reader = client_writer < 0 ? -1 : ::fcntl(upstream, F_DUPFD_CLOEXEC, 0);
    if (client_writer < 0 || upstream_reader < 0) {
        int error_number = errno;
        close_if_open(client_writer);
        close_if_open(client);
        close_if_open(upstream);
        return fail(CoreError::io(error_number));
    }
    auto copy = [](int from, int to) {
        // On the heap because 1 MiB for each direction is a lot for a thread's stack.
        std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
        while (true) {
            ssize_t n = ::recv(from, buffer.get(), kCopyBuffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!send_all_bytes(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(to, SHUT_WR);
    };
    auto copier = start_thread([=] {
        copy(upstream_reader, client_writer);
        ::close(upstream_reader);
        ::close(client_writer);
    });
    // The thread never ran, so its two duplicates have to be closed here as well.
    if (!copier) {
        close_if_open(upstream_reader);
        close_if_open(client_writer);
        close_if_open(client);
        close_if_open(upstream);
        return fail(copier.error());
    }
    copy(client, upstream);
    copier->join();
    ::close(client);
    ::close(upstream);
    return {};
}

void open_connect_tunnel(int client, int upstream) {
    if (!send_all_bytes(client, kProxyTunnelOpen) || !remove_socket_read_limit(client)) {
        close_if_open(upstream);
        return;
    }
    // The relay closes what it is given, so it gets a duplicate and the caller's descriptor stays
    // open.
    int second = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        close_if_open(upstream);
        return;
    }
    (void)relay_both_ways(second, upstream);
}

}  // namespace orva::core
