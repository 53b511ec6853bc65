#include "link/transport.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace orva::core {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

namespace detail {

/// A byte ring that grows (by doubling, from 64 KiB) up to the pipe's capacity. The copies in and
/// out are split from the bookkeeping so that they can run outside the buffer's lock: a writer
/// fills `space` behind the held bytes (or seals a record straight into it) and then `commit`s
/// them, a reader copies `front` (or opens a record straight from it) and then `consume`s it.
/// One writer and one reader may copy at the same time: a commit leaves the front as it is, and
/// a consume moves the head without moving the end of the held bytes.
class ByteRing {
public:
    /// At most two pieces of the ring, the second one starting at its beginning.
    struct Pieces {
        std::span<std::uint8_t> first;
        std::span<std::uint8_t> second;
    };

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }

    /// Makes room for `wanted` held bytes in all (at most the pipe's capacity, unless more are
    /// held already), moving the held bytes to a new block; no copy in may be running. Gives the
    /// old block, which a reader copying out of it still needs until it is done.
    std::unique_ptr<std::uint8_t[]> grow_to(std::size_t wanted) {
        if (wanted <= capacity_) return nullptr;
        std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 64 * 1024);
        while (capacity < wanted) capacity *= 2;
        capacity = std::min(capacity, std::max(wanted, kPipeCapacity));
        auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size_ > 0) {
            auto held = front(size_);
            std::memcpy(data.get(), held.first.data(), held.first.size());
            if (!held.second.empty())
                std::memcpy(data.get() + held.first.size(), held.second.data(), held.second.size());
        }
        capacity_ = capacity;
        head_ = 0;
        return std::exchange(data_, std::move(data));
    }

    /// The first `n` held bytes.
    Pieces front(std::size_t n) const { return pieces(head_, n); }
    void consume(std::size_t n) {
        if (n == 0) return;
        head_ = (head_ + n) % capacity_;
        size_ -= n;
    }

    /// The `n` free bytes right behind the held ones; `n` is at most `room()`.
    Pieces space(std::size_t n) const { return pieces((head_ + size_) % std::max<std::size_t>(capacity_, 1), n); }
    void commit(std::size_t n) { size_ += n; }

    /// Starts an empty ring from its beginning again, so that small traffic stays in the first
    /// pages. No copy in may be running.
    void rewind() {
        if (size_ == 0) head_ = 0;
    }

private:
    Pieces pieces(std::size_t at, std::size_t n) const {
        if (n == 0) return {};
        std::size_t first = std::min(n, capacity_ - at);
        return {{data_.get() + at, first}, {data_.get(), n - first}};
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

/// One direction of a pipe. Readers wait for bytes and writers for room on the one condition
/// variable; a change wakes them only when someone is waiting, so a reader and a writer that
/// keep pace never make a system call to wake each other.
struct PipeBuffer {
    std::mutex mutex;
    std::condition_variable changed;
    ByteRing bytes;
    bool closed = false;
    /// Whether bytes are held or the pipe is closed, kept with every change for a reader that
    /// spins (`transport_spin_for_bytes`) without the lock.
    std::atomic<bool> readable{false};
    /// A writer or a reader is copying outside the lock; another one of its kind waits.
    bool writing = false;
    bool reading = false;
    int waiting = 0;
    /// Blocks the ring has grown out of while a reader was still copying from them.
    std::vector<std::unique_ptr<std::uint8_t[]>> retired;

    /// Under the lock, by the one writer: makes room for `wanted` held bytes.
    void grow_to(std::size_t wanted) {
        auto old = bytes.grow_to(wanted);
        if (old && reading) retired.push_back(std::move(old));
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            readable.store(true, std::memory_order_release);
        }
        changed.notify_all();
    }

    /// After a change made under `lock`: releases it and wakes every waiter, if there is one.
    void release_and_wake(std::unique_lock<std::mutex>& lock) {
        readable.store(closed || bytes.size() > 0, std::memory_order_release);
        bool wake = waiting > 0;
        lock.unlock();
        if (wake) changed.notify_all();
    }
};

struct TimeoutCell {
    std::mutex mutex;
    std::optional<std::chrono::milliseconds> duration;
};

struct PipeEndState {
    PipeEndState(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out)
        : incoming(std::move(in)),
          outgoing(std::move(out)),
          read_timeout(std::make_shared<TimeoutCell>()),
          write_timeout(std::make_shared<TimeoutCell>()) {}
    PipeEndState(const PipeEndState&) = delete;
    PipeEndState& operator=(const PipeEndState&) = delete;

    std::shared_ptr<PipeBuffer> incoming;
    std::shared_ptr<PipeBuffer> outgoing;
    std::shared_ptr<TimeoutCell> read_timeout;
    std::shared_ptr<TimeoutCell> write_timeout;

    void shutdown() const {
        incoming->close();
        outgoing->close();
    }
    // The last handle of this end is gone: nobody can read or write it any more, so the peer
    // learns at once instead of waiting for its timeout.
    ~PipeEndState() { shutdown(); }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::PipeBuffer;
using detail::PipeEndState;
using detail::TimeoutCell;

std::optional<Clock::time_point> pipe_deadline(TimeoutCell& cell) {
    std::lock_guard lock(cell.mutex);
    if (!cell.duration) return std::nullopt;
    return Clock::now() + *cell.duration;
}

/// Waits once for a change of the buffer; false when the deadline has passed.
bool pipe_wait(PipeBuffer& buffer, std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
    if (deadline && Clock::now() >= *deadline) return false;
    ++buffer.waiting;
    if (deadline) {
        buffer.changed.wait_until(lock, *deadline);
    } else {
        buffer.changed.wait(lock);
    }
    --buffer.waiting;
    return true;
}

void copy_out(const detail::ByteRing::Pieces& from, std::uint8_t* to) {
    std::memcpy(to, from.first.data(), from.first.size());
    if (!from.second.empty()) std::memcpy(to + from.first.size(), from.second.data(), from.second.size());
}

void copy_in(const std::uint8_t* from, const detail::ByteRing::Pieces& to) {
    std::memcpy(to.first.data(), from, to.first.size());
    if (!to.second.empty()) std::memcpy(to.second.data(), from + to.first.size(), to.second.size());
}

/// Under the lock, once a reader is done with the first `n` held bytes.
void finish_reading(PipeBuffer& buffer, std::unique_lock<std::mutex>& lock, std::size_t n) {
    buffer.reading = false;
    buffer.retired.clear();
    buffer.bytes.consume(n);
    if (!buffer.writing) buffer.bytes.rewind();
    buffer.release_and_wake(lock);
}

/// Under the lock, once a writer is done with the free bytes it was given.
void finish_writing(PipeBuffer& buffer, std::unique_lock<std::mutex>& lock, std::size_t n) {
    buffer.writing = false;
    buffer.bytes.commit(n);
    buffer.release_and_wake(lock);
}

Result<std::size_t> pipe_read(const PipeEndState& end, std::span<std::uint8_t> out) {
    auto deadline = pipe_deadline(*end.read_timeout);
    PipeBuffer& buffer = *end.incoming;
    std::unique_lock lock(buffer.mutex);
    for (;;) {
        std::size_t held = buffer.bytes.size();
        if (held > 0 && !buffer.reading) break;
        if (held == 0 && buffer.closed) return fail(CoreError::io(kPipeClosed));
        if (!pipe_wait(buffer, lock, deadline)) return fail(CoreError::io(kPipeTimedOut));
    }
    std::size_t n = std::min(out.size(), buffer.bytes.size());
    auto from = buffer.bytes.front(n);
    buffer.reading = true;
    lock.unlock();
    copy_out(from, out.data());
    lock.lock();
    finish_reading(buffer, lock, n);
    return n;
}

Result<std::size_t> pipe_write(const PipeEndState& end, std::span<const std::uint8_t> bytes) {
    auto deadline = pipe_deadline(*end.write_timeout);
    PipeBuffer& buffer = *end.outgoing;
    std::unique_lock lock(buffer.mutex);
    for (;;) {
        if (buffer.closed) return fail(CoreError::io(kPipeClosed));
        if (bytes.empty()) return 0;
        std::size_t held = buffer.bytes.size();
        if (!buffer.writing && held < kPipeCapacity) break;
        if (!pipe_wait(buffer, lock, deadline)) return fail(CoreError::io(kPipeTimedOut));
    }
    std::size_t n = std::min(bytes.size(), kPipeCapacity - buffer.bytes.size());
    buffer.grow_to(buffer.bytes.size() + n);
    auto to = buffer.bytes.space(n);
    buffer.writing = true;
    lock.unlock();
    copy_in(bytes.data(), to);
    lock.lock();
    finish_writing(buffer, lock, n);
    return n;
}

/// Waits until `landing.size()` bytes are held, then lends them to `use` where they lie in one
/// piece, else copies them into `landing` first. Each arrival of bytes starts the read timeout
/// again, as it would for a read of its own.
Status pipe_read_exact_with(const PipeEndState& end, std::span<std::uint8_t> landing,
                            const std::function<Status(ByteView)>& use) {
    std::size_t size = landing.size();
    auto deadline = pipe_deadline(*end.read_timeout);
    PipeBuffer& buffer = *end.incoming;
    std::unique_lock lock(buffer.mutex);
    std::size_t seen = buffer.bytes.size();
    for (;;) {
        std::size_t held = buffer.bytes.size();
        if (!buffer.reading && (held >= size || buffer.closed)) break;
        if (held > seen) deadline = pipe_deadline(*end.read_timeout);
        seen = held;
        if (!pipe_wait(buffer, lock, deadline)) return fail(CoreError::io(kPipeTimedOut));
    }
    if (buffer.bytes.size() < size) {
        // Closed before the whole record came: what did come is taken, as a read would.
        buffer.reading = true;
        finish_reading(buffer, lock, buffer.bytes.size());
        return fail(CoreError::io(kPipeClosed));
    }
    auto from = buffer.bytes.front(size);
    buffer.reading = true;
    lock.unlock();
    if (from.second.empty()) {
        Status used = use(from.first);
        lock.lock();
        finish_reading(buffer, lock, size);
        return used;
    }
    copy_out(from, landing.data());
    lock.lock();
    finish_reading(buffer, lock, size);
    return use(landing);
}

/// Waits until the whole record fits, then lets `fill` make it in the ring where the free bytes
/// lie in one piece, else in a block of its own that is copied in. Each time room is made the
/// write timeout starts again, as it would for a write of its own.
Status pipe_write_with(const PipeEndState& end, std::size_t size,
                       const std::function<Status(std::span<std::uint8_t>)>& fill) {
    auto deadline = pipe_deadline(*end.write_timeout);
    PipeBuffer& buffer = *end.outgoing;
    std::unique_lock lock(buffer.mutex);
    std::size_t seen = buffer.bytes.size();
    for (;;) {
        if (buffer.closed) return fail(CoreError::io(kPipeClosed));
        std::size_t held = buffer.bytes.size();
        if (!buffer.writing && kPipeCapacity - held >= size) break;
        if (held < seen) deadline = pipe_deadline(*end.write_timeout);
        seen = held;
        if (!pipe_wait(buffer, lock, deadline)) return fail(CoreError::io(kPipeTimedOut));
    }
    buffer.grow_to(buffer.bytes.size() + size);
    auto to = buffer.bytes.space(size);
    buffer.writing = true;
    lock.unlock();
    Status filled;
    if (to.second.empty()) {
        filled = fill(to.first);
    } else {
        auto record = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        filled = fill(std::span(record.get(), size));
        if (filled) copy_in(record.get(), to);
    }
    lock.lock();
    finish_writing(buffer, lock, filled ? size : 0);
    return filled;
}

/// Tells the CPU that this is a wait loop, which spares the other thread on its core.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool pipe_spin_for_bytes(const PipeBuffer& buffer, std::chrono::microseconds budget) {
    auto until = Clock::now() + budget;
    for (;;) {
        // The clock is read every so often only: a read of it costs more than a look at the flag.
        for (int look = 0; look < 64; ++look) {
            if (buffer.readable.load(std::memory_order_acquire)) return true;
            cpu_relax();
        }
        if (Clock::now() >= until) return buffer.readable.load(std::memory_order_acquire);
    }
}

Status set_socket_timeout(int fd, int option, std::optional<std::chrono::milliseconds> duration) {
    timeval tv{};
    if (duration) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*duration).count();
        if (us <= 0) us = 1;  // zero would mean "no limit" to the kernel
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(CoreError::io(errno));
    return {};
}

void store(TimeoutCell& cell, std::optional<std::chrono::milliseconds> duration) {
    std::lock_guard lock(cell.mutex);
    cell.duration = duration;
}

}  // namespace

std::pair<PipeEnd, PipeEnd> pipe_pair() {
    auto x = std::make_shared<PipeBuffer>();
    auto y = std::make_shared<PipeBuffer>();
    return {PipeEnd(std::make_shared<PipeEndState>(x, y)), PipeEnd(std::make_shared<PipeEndState>(y, x))};
}

int Transport::socket_fd() const {
    if (auto* socket = std::get_if<Socket>(&kind_)) return socket->fd();
    return -1;
}

Status transport_set_read_timeout(Transport& transport, std::optional<std::chrono::milliseconds> duration) {
    if (transport.is_socket()) return set_socket_timeout(transport.socket_fd(), SO_RCVTIMEO, duration);
    store(*std::get<PipeEnd>(transport.kind()).state().read_timeout, duration);
    return {};
}

Status transport_set_write_timeout(Transport& transport, std::chrono::milliseconds duration) {
    if (transport.is_socket()) return set_socket_timeout(transport.socket_fd(), SO_SNDTIMEO, duration);
    store(*std::get<PipeEnd>(transport.kind()).state().write_timeout, duration);
    return {};
}

Result<Transport> transport_try_clone(const Transport& transport) {
    if (transport.is_socket()) {
        int fd = ::fcntl(transport.socket_fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(CoreError::io(errno));
        return Transport(Socket(fd));
    }
    return Transport(std::get<PipeEnd>(transport.kind()).clone());
}

void transport_shutdown(const Transport& transport) {
    if (transport.is_socket()) {
        ::shutdown(transport.socket_fd(), SHUT_RDWR);
        return;
    }
    std::get<PipeEnd>(transport.kind()).state().shutdown();
}

Result<std::size_t> transport_read(const Transport& transport, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return 0;
    if (!transport.is_socket()) return pipe_read(std::get<PipeEnd>(transport.kind()).state(), buffer);
    ssize_t n = ::recv(transport.socket_fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) return fail(CoreError::io(errno));
    return static_cast<std::size_t>(n);
}

bool transport_spin_for_bytes(const Transport& transport, std::chrono::microseconds budget, SpinHistory& history) {
    static const bool several_cpus = std::thread::hardware_concurrency() > 1;
    if (transport.is_socket() || !several_cpus) return false;
    const PipeBuffer& buffer = *std::get<PipeEnd>(transport.kind()).state().incoming;
    if (buffer.readable.load(std::memory_order_acquire)) return true;
    if (!history.may_spin()) return false;
    bool answered = pipe_spin_for_bytes(buffer, budget);
    history.record(answered);
    return answered;
}

Status transport_read_exact(const Transport& transport, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = transport_read(transport, buffer);
        if (!n) {
            if (n.error().error_number() == EINTR) continue;
            return fail(n.error());
        }
        if (*n == 0) return fail(CoreError::io(kUnexpectedEnd));
        buffer = buffer.subspan(*n);
    }
    return {};
}

Result<std::size_t> transport_write(const Transport& transport, std::span<const std::uint8_t> bytes) {
    if (!transport.is_socket()) return pipe_write(std::get<PipeEnd>(transport.kind()).state(), bytes);
    ssize_t n = ::send(transport.socket_fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return fail(CoreError::io(errno));
    return static_cast<std::size_t>(n);
}

Status transport_write_all(const Transport& transport, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = transport_write(transport, bytes);
        if (!n) {
            if (n.error().error_number() == EINTR) continue;
            return fail(n.error());
        }
        if (*n == 0) return fail(CoreError::io(kWriteTookNothing));
        bytes = bytes.subspan(*n);
    }
    return {};
}

Status transport_read_exact_with(const Transport& transport, std::span<std::uint8_t> landing,
                                 const std::function<Status(ByteView)>& use) {
    if (!transport.is_socket() && landing.size() <= kPipeCapacity) {
        return pipe_read_exact_with(std::get<PipeEnd>(transport.kind()).state(), landing, use);
    }
    ORVA_TRY(transport_read_exact(transport, landing));
    return use(landing);
}

Status transport_write_with(const Transport& transport, std::size_t size,
                            const std::function<Status(std::span<std::uint8_t>)>& fill) {
    if (!transport.is_socket() && size <= kPipeCapacity) {
        return pipe_write_with(std::get<PipeEnd>(transport.kind()).state(), size, fill);
    }
    auto record = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    ORVA_TRY(fill(std::span(record.get(), size)));
    return transport_write_all(transport, std::span(record.get(), size));
}

}  // namespace orva::core
