// The byte stream a secure link runs over: a connected TCP socket, or one end of an in-memory
// duplex pipe that reaches a service inside this process with the same code as a phone.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/errors.hpp"
#include "base/secret.hpp"
#include "link/spin_history.hpp"

namespace orva::core {

/// The timeout both directions of a link use unless told otherwise.
inline constexpr std::chrono::milliseconds kTransportTimeout{30'000};

/// Most bytes one direction of a pipe holds before its writer waits.
inline constexpr std::size_t kPipeCapacity = 4 * 1024 * 1024;

/// Every failure of a transport is `Io` with an errno: the system's for a socket, and where the
/// system gives none, these.
inline constexpr int kPipeClosed = EPIPE;        // the pipe was shut down or its other end is gone
inline constexpr int kPipeTimedOut = ETIMEDOUT;  // a pipe read or write waited past its timeout
inline constexpr int kUnexpectedEnd = ENODATA;   // the stream ended before the buffer was full
inline constexpr int kWriteTookNothing = EIO;    // a write took no bytes

/// Owns one socket file descriptor and closes it when it goes away.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /// Gives up the descriptor to a caller that closes it itself.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

namespace detail {
struct PipeEndState;
}

/// One end of an in-memory duplex pipe. Clones share both directions and both timeout cells;
/// when the last clone of an end goes away, the pipe is closed as by a shutdown.
class PipeEnd {
public:
    explicit PipeEnd(std::shared_ptr<detail::PipeEndState> state) : state_(std::move(state)) {}
    detail::PipeEndState& state() const { return *state_; }
    PipeEnd clone() const { return PipeEnd(state_); }

private:
    std::shared_ptr<detail::PipeEndState> state_;
};

/// Two connected pipe ends: what the first writes the second reads, and the other way round.
/// Each direction holds at most 4 MiB; neither end has a timeout.
std::pair<PipeEnd, PipeEnd> pipe_pair();

/// A connected TCP socket or a pipe end.
class Transport {
public:
    explicit Transport(Socket socket) : kind_(std::move(socket)) {}
    explicit Transport(PipeEnd end) : kind_(std::move(end)) {}

    bool is_socket() const { return std::holds_alternative<Socket>(kind_); }
    /// The socket's descriptor, or -1 for a pipe end.
    int socket_fd() const;
    std::variant<Socket, PipeEnd>& kind() { return kind_; }
    const std::variant<Socket, PipeEnd>& kind() const { return kind_; }

private:
    std::variant<Socket, PipeEnd> kind_;
};

/// Sets how long one read may wait; no duration means no limit. A clone shares the setting.
Status transport_set_read_timeout(Transport& transport, std::optional<std::chrono::milliseconds> duration);

/// Sets how long one write may wait (30 seconds unless a test asks for less). A clone shares it.
Status transport_set_write_timeout(Transport& transport, std::chrono::milliseconds duration = kTransportTimeout);

/// A second handle on the same stream: a duplicated socket, or a pipe end sharing everything.
Result<Transport> transport_try_clone(const Transport& transport);

/// Ends both directions for every handle of the stream, waking blocked readers and writers.
/// Errors are ignored; shutting down twice is harmless.
void transport_shutdown(const Transport& transport);

/// One read: the number of bytes read; 0 for an empty buffer (at once) or at the end of a socket
/// stream.
Result<std::size_t> transport_read(const Transport& transport, std::span<std::uint8_t> buffer);

/// Waits up to `budget` without sleeping until a pipe holds bytes to read or is closed, and says
/// whether it does; the read that follows is the one that takes them. For an answer due within
/// a few hundred microseconds this is cheaper than a sleeping reader's wake-up. It gives false
/// at once, with nothing there yet, for a socket, on a machine with one CPU (where spinning only
/// holds up the writer), and when `history` says this wait is to sleep; it tells `history` how
/// each spin ended.
bool transport_spin_for_bytes(const Transport& transport, std::chrono::microseconds budget, SpinHistory& history);

/// Reads until the buffer is full; an end of stream before that is `Io` with `kUnexpectedEnd`.
Status transport_read_exact(const Transport& transport, std::span<std::uint8_t> buffer);

/// One write: the number of bytes taken (never raises SIGPIPE).
Result<std::size_t> transport_write(const Transport& transport, std::span<const std::uint8_t> bytes);

/// Writes until every byte is taken.
Status transport_write_all(const Transport& transport, std::span<const std::uint8_t> bytes);

/// Reads `landing.size()` bytes and hands them to `use` in one piece: straight from a pipe's
/// buffer where they lie there in one piece, else after reading them into `landing`. A stream
/// that fails or ends first fails as `transport_read_exact` does; otherwise the result is `use`'s.
/// `use` runs once, and other readers of the same pipe wait while it runs.
Status transport_read_exact_with(const Transport& transport, std::span<std::uint8_t> landing,
                                 const std::function<Status(ByteView)>& use);

/// Writes one record of `size` bytes that `fill` makes in place: straight into a pipe's buffer
/// once it has room for the whole record, else into a buffer of its own that is then written
/// whole. When `fill` fails nothing is written and its error is given.
Status transport_write_with(const Transport& transport, std::size_t size,
                            const std::function<Status(std::span<std::uint8_t>)>& fill);

}  // namespace orva::core
