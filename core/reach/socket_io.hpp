// The few socket calls the reach code makes on plain descriptors: whole writes that never raise
// SIGPIPE, reads that retry an interrupted call, and the per-call time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errors.hpp"

namespace orva::core {

/// Writes every byte (MSG_NOSIGNAL); `Io` when the socket fails or its write limit passes.
Status socket_send_all(int fd, std::span<const std::uint8_t> bytes);

/// One read, retried when interrupted: the count read, 0 at the end of the stream, or the errno.
std::expected<std::size_t, int> socket_recv(int fd, std::span<std::uint8_t> buffer);

/// How long one read (or write) may wait; none clears the limit. `Io` when the socket refuses.
Status socket_set_read_limit(int fd, std::optional<std::chrono::milliseconds> limit);
Status socket_set_write_limit(int fd, std::optional<std::chrono::milliseconds> limit);

/// Shuts the socket down in both directions; errors are ignored.
void socket_shutdown(int fd);

}  // namespace orva::core
