/*
 * Runs the proxy's connections on a few threads, where one epoll loop serves many sockets without
 * blocking. The loops share the listener, live_count and the proxy state; a connection stays with
 * the loop that accepted it, so its fields need no lock. It starts by collecting its request head.
 * A CONNECT then leaves the loop for the handler, while plain http to an allowed local host tries
 * one address after another and is relayed in both directions. A finished connection is kept in
 * dead_ until the round's events are handled, because later events may still point to it.
 */
#include "privacy/proxy_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/threads.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/proxy.hpp"
#include "privacy/proxy_peer.hpp"
#include "privacy/proxy_tunnel.hpp"

namespace orva::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadPiece = 1024;
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::size_t kRelayPiece = 64 * 1024;
constexpr int kEventsPerWait = 64;
constexpr int kAcceptsPerWake = 16;
constexpr int kPiecesPerWake = 8;  // one busy connection does not hold the others up
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

struct Connection;

/// One socket of a connection as the loop's epoll set holds it.
struct End {
    // epoll keeps the address of this End, so a Connection must stay where it was allocated while
    // either end is in the set.
    Connection* connection = nullptr;
    int fd = -1;
    std::uint32_t interest = 0;  // the events asked for; 0: not in the set
};

/// One direction of a relayed connection.
struct Direction {
    bool open = true;
    std::string pending;  // read from one end, not yet taken by the other (usually empty)
    std::size_t written = 0;
};

struct Connection {
    enum class Phase { Head, Connecting, Relaying };
    Phase phase = Phase::Head;
    End client;
    End upstream;
    // Set once the sockets are closed or handed over; the object itself lives until dead_ is
    // cleared.
    bool dead = false;

    // Reading the head.
    std::string head;
    // Fixed at accept, while read_deadline moves on with each piece, so a client that sends its
    // head byte by byte still runs out of time.
    Clock::time_point head_deadline;
    Clock::time_point read_deadline;

    // Connecting to a local host.
    std::string forwarded;  // the rewritten request
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses;
    std::size_t next_address = 0;
    Clock::time_point connect_deadline;

    // Relaying.
    Direction to_upstream;
    Direction to_client;
    // Tells a request that was not handed on whole, which drops the connection, from a later write
    // failure towards the local host, which closes that direction alone.
    bool request_sent = false;

    Clock::time_point expiry() const {
        if (phase == Phase::Head) return std::min(head_deadline, read_deadline);
        if (phase == Phase::Connecting) return connect_deadline;
        return Clock::time_point::max();
    }
};

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The non-blocking call would have had to wait. That is no failure: epoll tells when to try again.
bool is_temporary(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

class ServingLoop {
public:
    ServingLoop(std::shared_ptr<const ProxyLoopConfig> config, int epoll_fd)
        : config_(std::move(config)),
          options_(*config_->proxy.options),
          epoll_(epoll_fd),
          scratch_(new char[kRelayPiece]) {}

    void run() {
        epoll_event events[kEventsPerWait];
        while (true) {
            int n = ::epoll_wait(epoll_, events, kEventsPerWait, wait_milliseconds());
            // n is -1 here and the loop over the events runs zero times; the sleep keeps a lasting
            // failure from spinning.
            if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
            for (int i = 0; i < n; ++i) {
                auto* end = static_cast<End*>(events[i].data.ptr);
                if (end == nullptr) {
                    accept_clients();
                } else if (!end->connection->dead) {
                    on_event(*end->connection, *end, events[i].events);
                }
            }
            // Not earlier: if the client's event finishes a connection, its upstream's event may
            // come later in the same array and still has to read the dead mark.
            dead_.clear();
            auto now = Clock::now();
            if (listener_paused_until_ && now >= *listener_paused_until_) resume_listener();
            if (now >= next_expiry_) expire(now);
        }
    }

private:
    int wait_milliseconds() const {
        auto next = next_expiry_;
        if (listener_paused_until_) next = std::min(next, *listener_paused_until_);
        if (next == Clock::time_point::max()) return -1;
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. A
        // deadline already past gives 0, because a negative timeout would mean waiting without
        // limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    // Keeps next_expiry_ as a lower bound: it is not raised when a deadline moves later or its
    // connection ends. The loop then wakes early once, and expire works out the true value.
    void note_expiry(const Connection& connection) { next_expiry_ = std::min(next_expiry_, connection.expiry()); }

    // When descriptors or memory run out, the waiting client stays in the queue and epoll would
    // report it again at once. Taking the listener out for 10 ms prevents a busy loop.
    void pause_listener() {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, config_->listener, nullptr);
        listener_paused_until_ = Clock::now() + kAcceptPause;
    }

    void resume_listener() {
        epoll_event event{};
        // EPOLLEXCLUSIVE keeps one new client from waking every waiting loop. epoll accepts it
        // with ADD but not with MOD, so a pause has to remove the listener and add it again.
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.ptr = nullptr;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, config_->listener, &event);
        listener_paused_until_.reset();
    }

    void accept_clients() {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            sockaddr_storage peer{};
            socklen_t peer_length = sizeof peer;
            int client = ::accept4(config_->listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_listener();
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Only the owner's own programs may use the proxy (and with it the relay hops and
            // the local-network opening).
            if (!is_own_loopback_peer(client, peer)) {
                ::close(client);
                continue;
            }
            // Counting first and testing the old value lets the loops compete without a lock: at
            // 255 a client gets the last of the 256 places; the next one reads 256, gives its
            // count back and is dropped.
            if (config_->live_count->fetch_add(1) >= kMaxProxyConnections) {
                config_->live_count->fetch_sub(1);
                ::close(client);
                continue;
            }
            int one = 1;  // tunnels carry interactive TLS: no Nagle delay on small writes
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto owned = std::make_unique<Connection>();
            Connection& connection = *owned;
            connection.client = {&connection, client, 0};
            connection.upstream = {&connection, -1, 0};
            auto now = Clock::now();
            connection.head_deadline = now + options_.head_limit;
            connection.read_deadline = now + options_.client_read_limit;
            // Must come before read_head, which may finish the connection or hand it over; both
            // look it up in this map.
            connections_.emplace(&connection, std::move(owned));
            note_expiry(connection);
            set_interest(connection.client, EPOLLIN);
            // The head is often there already.
            read_head(connection);
        }
    }

    // Turns the wanted events into the matching epoll call: from 0 to EPOLLIN adds, from EPOLLIN
    // to EPOLLOUT modifies, and a change to 0 removes. Removal matters because epoll reports
    // EPOLLERR and EPOLLHUP even unasked, and an end that waits for nothing would wake the loop
    // again and again.
    void set_interest(End& end, std::uint32_t wanted) {
        if (end.fd < 0 || end.interest == wanted) return;
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = &end;
        int op = wanted == 0 ? EPOLL_CTL_DEL : end.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(epoll_, op, end.fd, wanted == 0 ? nullptr : &event);
        end.interest = wanted;
    }

    void remove_end(End& end) {
        set_interest(end, 0);
        close_if_open(end.fd);
        end.fd = -1;
    }

    /// Closes the connection; it leaves the loop after this round's events.
    void finish(Connection& connection) {
        // A second pass would give the same place in live_count back twice.
        if (connection.dead) return;
        // The place is free before the client sees its end, so a client that comes straight
        // back finds it.
        config_->live_count->fetch_sub(1);
        remove_end(connection.client);
        remove_end(connection.upstream);
        connection.dead = true;
        auto it = connections_.find(&connection);
        if (it != connections_.end()) {
            dead_.push_back(std::move(it->second));
            connections_.erase(it);
        }
    }

    /// Sends a fixed reply (it fits in any socket buffer) and closes.
    void answer_and_finish(Connection& connection, std::string_view reply) {
        (void)::send(connection.client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        finish(connection);
    }

    // The phase tells which end can have reported: while the head is read there is no upstream
    // socket, and while connecting the client is out of the set.
    void on_event(Connection& connection, End& end, std::uint32_t events) {
        switch (connection.phase) {
            case Connection::Phase::Head: read_head(connection); break;
            case Connection::Phase::Connecting: connect_finished(connection); break;
            case Connection::Phase::Relaying: relay(connection, end, events); break;
        }
    }

    void read_head(Connection& connection) {
        char piece[kHeadPiece];
        // Searches the whole head again, since the blank line may be split between two pieces.
        while (connection.head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(connection.client.fd, piece, sizeof piece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && is_temporary(errno)) return;
            // An error, the end of the stream or a head past 8192 bytes: no reply.
            if (n <= 0 || connection.head.size() + static_cast<std::size_t>(n) > kMaxHeadBytes) {
                finish(connection);
                return;
            }
            connection.head.append(piece, static_cast<std::size_t>(n));
            connection.read_deadline = Clock::now() + options_.client_read_limit;
        }
        serve_head(connection);
    }

    void serve_head(Connection& connection) {
        ProxyRequest request = parse_proxy_request(connection.head);
        const DohProxy& proxy = config_->proxy;
        switch (request.kind) {
            case ProxyRequest::Kind::Connect:
                // Copied because the view points into connection.head, which may be freed while
                // the handler's thread still needs the value.
                request.authorization = std::string(proxy_authorization_in(connection.head).value_or(""));
                hand_off_connect(connection, std::move(request));
                return;
            case ProxyRequest::Kind::PlainHttp:
                // The order matters: local_target_allowed does not test that the host is local,
                // and take_local_grant strips the grant field from the very request that
                // start_forward sends on.
                if (is_local_host(request.host) &&
                    local_target_allowed(*proxy.local_targets_allowed, *proxy.typed_local_host, request.host) &&
                    take_local_grant(*proxy.typed_local_host, request.forwarded)) {
                    start_forward(connection, std::move(request));
                    return;
                }
                answer_and_finish(connection, kProxyRefused);
                return;
            case ProxyRequest::Kind::Refused: answer_and_finish(connection, kProxyRefused); return;
        }
    }

    void hand_off_connect(Connection& connection, ProxyRequest request) {
        set_interest(connection.client, 0);
        int client = connection.client.fd;
        // With no descriptor left here, nothing in the loop can close the client that the handler
        // now owns.
        connection.client.fd = -1;
        set_blocking(client, true);
        // The handler owns the client and its place in `live_count` from here on.
        connection.dead = true;
        auto it = connections_.find(&connection);
        // Moved, not destroyed: the callers up the stack and later events of this round may still
        // refer to it.
        dead_.push_back(std::move(it->second));
        connections_.erase(it);
        config_->serve_connect(client, std::move(request));
    }

    void start_forward(Connection& connection, ProxyRequest request) {
        // Client bytes wait in the socket until the relay starts. If the client stayed in the set,
        // on_event would take them for the end of the connect.
        set_interest(connection.client, 0);
        connection.forwarded = std::move(request.forwarded);
        connection.port = request.port;
        connection.addresses = local_addresses_for(request.host);
        connection.next_address = 0;
        connection.phase = Connection::Phase::Connecting;
        try_next_address(connection);
    }

    /// Connects to the next candidate address; the 502 reply when none is left.
    void try_next_address(Connection& connection) {
        remove_end(connection.upstream);
        while (connection.next_address < connection.addresses.size()) {
            const IpAddress& address = connection.addresses[connection.next_address++];
            if (options_.connect) {
                // An injected connector answers at once (tests only).
                auto connected = options_.connect(address, connection.port, options_.connect_limit);
                if (!connected) continue;
                set_blocking(*connected, false);
                connection.upstream.fd = *connected;
                start_relay(connection);
                return;
            }
            auto begun = begin_tcp_connect(address, connection.port);
            if (!begun) continue;
            connection.upstream.fd = begun->fd;
            if (!begun->in_progress) {
                start_relay(connection);
                return;
            }
            connection.connect_deadline = Clock::now() + options_.connect_limit;
            note_expiry(connection);
            // A socket turns writable when its connect ends, in success or in failure;
            // connect_finished tells them apart.
            set_interest(connection.upstream, EPOLLOUT);
            return;
        }
        answer_and_finish(connection, kProxyUnreachable);
    }

    void connect_finished(Connection& connection) {
        if (finished_connect_error(connection.upstream.fd) != 0) {
            try_next_address(connection);
            return;
        }
        start_relay(connection);
    }

    void start_relay(Connection& connection) {
        connection.phase = Connection::Phase::Relaying;
        // The rewritten request goes in as pending data, so pump sends it before it reads more
        // from the client.
        connection.to_upstream.pending = std::move(connection.forwarded);
        connection.to_upstream.written = 0;
        pump(connection, connection.to_upstream, connection.client, connection.upstream);
        if (!connection.dead) pump(connection, connection.to_client, connection.upstream, connection.client);
        if (!connection.dead) update_relay(connection);
    }

    void relay(Connection& connection, End& end, std::uint32_t events) {
        bool from_client = &end == &connection.client;
        // An event on one end concerns two directions: the one read from it and the one written to
        // it. EPOLLIN on the client moves request bytes to the upstream; EPOLLOUT on the client
        // moves waiting reply bytes.
        Direction& reading = from_client ? connection.to_upstream : connection.to_client;
        Direction& writing = from_client ? connection.to_client : connection.to_upstream;
        End& other = from_client ? connection.upstream : connection.client;
        if (events & (EPOLLERR | EPOLLHUP)) {
            // Reset or gone: nothing more can be written to this end.
            end_direction(connection, writing, end);
        } else if (events & EPOLLOUT) {
            pump(connection, writing, other, end);
        }
        // A hang-up is read as well, because bytes that arrived before it may still be in the
        // socket: a reply followed at once by a close is passed on before recv returns 0.
        if (!connection.dead && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) pump(connection, reading, end, other);
        if (!connection.dead) update_relay(connection);
    }

    /// Ends one direction; the end of the reply ends the whole exchange (see `update_relay`).
    void end_direction(Connection& connection, Direction& direction, End& to) {
        if (!direction.open) return;
        direction.open = false;
        direction.pending.clear();
        direction.written = 0;
        // The end of the client's bytes is passed on as a half close instead, so the reply can
        // still come back.
        if (&direction == &connection.to_client) {
            finish(connection);
        } else if (to.fd >= 0) {
            ::shutdown(to.fd, SHUT_WR);
        }
    }

    /// Writes what is pending, then copies what `from` has to `to` until either would wait.
    void pump(Connection& connection, Direction& direction, End& from, End& to) {
        if (!direction.open) return;
        // Older bytes go first; reading on while some are left would put the stream out of order.
        if (!flush(connection, direction, to)) return;
        // At most 8 pieces of 64 KiB, 512 KiB in total, move per call; bytes left in the source
        // make epoll report it again.
        for (int round = 0; round < kPiecesPerWake && direction.open; ++round) {
            ssize_t n = ::recv(from.fd, scratch_.get(), kRelayPiece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && is_temporary(errno)) return;
            if (n <= 0) {
                end_direction(connection, direction, to);
                return;
            }
            std::size_t size = static_cast<std::size_t>(n);
            std::size_t sent = 0;
            while (sent < size) {
                ssize_t w = ::send(to.fd, scratch_.get() + sent, size - sent, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && is_temporary(errno)) break;
                if (w <= 0) {
                    end_direction(connection, direction, to);
                    return;
                }
                sent += static_cast<std::size_t>(w);
            }
            if (sent < size) {
                // If 50000 of 65536 bytes went out, the last 15536 are kept here. update_relay
                // then waits for the receiver and stops reading the sender, so no more than one
                // piece is held per direction.
                direction.pending.assign(scratch_.get() + sent, size - sent);
                direction.written = 0;
                return;
            }
        }
    }

    /// Writes the pending bytes; true when none are left.
    bool flush(Connection& connection, Direction& direction, End& to) {
        while (direction.written < direction.pending.size()) {
            ssize_t w = ::send(to.fd, direction.pending.data() + direction.written,
                               direction.pending.size() - direction.written, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && is_temporary(errno)) return false;
            if (w <= 0) {
                // The request itself could not be handed on: nothing is relayed.
                if (&direction == &connection.to_upstream && !connection.request_sent) {
                    finish(connection);
                } else {
                    end_direction(connection, direction, to);
                }
                return false;
            }
            direction.written += static_cast<std::size_t>(w);
        }
        direction.pending.clear();
        direction.written = 0;
        if (&direction == &connection.to_upstream) connection.request_sent = true;
        return true;
    }

    /// Asks for the events the relay waits for. The exchange is over once the reply has ended:
    /// the request asked the local host to close after it, so nothing the client may still send
    /// would be read there.
    void update_relay(Connection& connection) {
        auto& up = connection.to_upstream;
        auto& down = connection.to_client;
        if (!down.open) {
            finish(connection);
            return;
        }
        // An end is read while nothing waits in that direction and written while something does.
        // With reply bytes waiting, the client is asked for EPOLLOUT and the upstream loses
        // EPOLLIN, which slows the local host to the client's pace.
        auto wanted = [](const Direction& reading, const Direction& writing) {
            std::uint32_t events = 0;
            if (reading.open && reading.pending.empty()) events |= EPOLLIN;
            if (writing.open && !writing.pending.empty()) events |= EPOLLOUT;
            return events;
        };
        set_interest(connection.client, wanted(up, down));
        set_interest(connection.upstream, wanted(down, up));
    }

    /// Ends the heads that ran out of time (without a reply) and the connects that did.
    void expire(Clock::time_point now) {
        // Started afresh, since note_expiry can only lower it; the past value would keep the loop
        // from sleeping.
        next_expiry_ = Clock::time_point::max();
        // Collected first, because finish erases from connections_, which must not happen while it
        // is walked. The pointers stay valid: dead_ keeps finished connections until the end of
        // this function.
        std::vector<Connection*> due;
        for (auto& [key, connection] : connections_) {
            if (connection->expiry() <= now) {
                due.push_back(key);
            } else {
                note_expiry(*connection);
            }
        }
        for (Connection* connection : due) {
            if (connection->phase == Connection::Phase::Head) {
                finish(*connection);
            } else {
                try_next_address(*connection);
            }
            if (!connection->dead) note_expiry(*connection);
        }
        dead_.clear();
    }

    std::shared_ptr<const ProxyLoopConfig> config_;
    // Refers into config_, which must therefore be declared, and so initialized, before it.
    const ProxyOptions& options_;
    int epoll_;
    std::unique_ptr<char[]> scratch_;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> dead_;  // freed once this round's events are handled
    Clock::time_point next_expiry_ = Clock::time_point::max();
    std::optional<Clock::time_point> listener_paused_until_;
};

}  // namespace

// One running loop is enough for success: a failure on the first is returned and leaves the
// listener to the caller, while a later one just means fewer loops.
Status start_proxy_loops(std::shared_ptr<const ProxyLoopConfig> config, std::size_t count) {
    // Several loops may wake for one client; in a blocking accept the losers would hang, and their
    // connections with them.
    set_blocking(config->listener, false);
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) {
            if (i == 0) return fail(CoreError::io(errno));
            break;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.ptr = nullptr;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, config->listener, &event) != 0) {
            int error_number = errno;
            ::close(epoll_fd);
            if (i == 0) return fail(CoreError::io(error_number));
            break;
        }
        auto started = start_detached([config, epoll_fd] {
            ::pthread_setname_np(::pthread_self(), "orva-proxy");
            ServingLoop(config, epoll_fd).run();
        });
        if (!started) {
            ::close(epoll_fd);
            if (i == 0) return started;
            break;
        }
    }
    return {};
}

}  // namespace orva::core
