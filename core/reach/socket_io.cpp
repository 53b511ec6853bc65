/*
 * Wraps send, recv, shutdown and the socket time limits for callers that hold a plain descriptor.
 * The limits are stored on the socket by the kernel, so one set here governs the later sends and
 * reads on it until it is changed.
 */
#include "reach/socket_io.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <sys/time.h>

namespace orva::core {

namespace {

Status set_limit(int fd, int option, std::optional<std::chrono::milliseconds> limit) {
    // Left at zero when no limit is given, which is how the kernel is told to wait without end.
    timeval tv{};
    if (limit) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*limit).count();
        if (us <= 0) us = 1;  // zero would mean "no limit" to the kernel
        // 1,500 ms is 1,500,000 microseconds, split into 1 second and 500,000 microseconds.
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(CoreError::io());
    return {};
}

}  // namespace

Status socket_send_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(CoreError::io());
        // A send may take just part of the bytes, so the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, int> socket_recv(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

Status socket_set_read_limit(int fd, std::optional<std::chrono::milliseconds> limit) {
    return set_limit(fd, SO_RCVTIMEO, limit);
}

Status socket_set_write_limit(int fd, std::optional<std::chrono::milliseconds> limit) {
    return set_limit(fd, SO_SNDTIMEO, limit);
}

void socket_shutdown(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace orva::core
