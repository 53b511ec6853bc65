// Test helper: a connected pair of TCP sockets over 127.0.0.1, a listener on a free port, and a
// connected pair of transports of either kind.
#pragma once

#include <cerrno>
#include <cstdint>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/transport.hpp"

namespace orva::test {

/// A socket listening on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
    core::Socket socket;
    std::uint16_t port = 0;

    static LoopbackListener open() {
        LoopbackListener listener;
        listener.socket = core::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener.socket.fd(), 16);
        socklen_t length = sizeof address;
        ::getsockname(listener.socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        listener.port = ntohs(address.sin_port);
        return listener;
    }

    core::Socket accept() const {
        int fd;
        do fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        return core::Socket(fd);
    }
};

/// A socket connected to 127.0.0.1 at `port` (invalid when the connection fails).
inline core::Socket connect_loopback(std::uint16_t port) {
    core::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return core::Socket();
    return socket;
}

/// Both ends of one loopback TCP connection: the connecting side first.
inline std::pair<core::Socket, core::Socket> loopback_pair() {
    auto listener = LoopbackListener::open();
    auto client = connect_loopback(listener.port);
    auto server = listener.accept();
    return {std::move(client), std::move(server)};
}

enum class TransportKind { Pipe, Tcp };

/// Two connected transports: the two ends of a pipe, or of a loopback TCP connection.
inline std::pair<core::Transport, core::Transport> transport_pair(TransportKind kind) {
    if (kind == TransportKind::Pipe) {
        auto [a, b] = core::pipe_pair();
        return {core::Transport(std::move(a)), core::Transport(std::move(b))};
    }
    auto [a, b] = loopback_pair();
    return {core::Transport(std::move(a)), core::Transport(std::move(b))};
}

/// Names the parameter of a GoogleTest suite run over both kinds.
struct TransportKindName {
    template <typename Info>
    const char* operator()(const Info& info) const {
        return info.param == TransportKind::Pipe ? "Pipe" : "Tcp";
    }
};

}  // namespace orva::test
