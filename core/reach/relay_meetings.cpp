#include "reach/relay_meetings.hpp"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <poll.h>

#include "base/threads.hpp"
#include "reach/relay_signing.hpp"
#include "reach/socket_io.hpp"

namespace orva::core {

namespace {

struct HomeThread {
    std::shared_ptr<RelayHomeCell> cell;
    std::uint64_t generation = 0;
    RelayHomeStart start;
    std::string relay_address;
    RelayId home_id{};
};

std::uint64_t unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<Socket> second_handle(const Socket& socket) {
    int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return Socket(fd);
}

/// A met connection that is over (shut down, reset, or closed by the computer's side) needs no
/// cutting: its handle is let go.
bool connection_is_over(const Socket& socket) {
    pollfd probe{socket.fd(), POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) <= 0) return false;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
}

void let_go_of_finished(RelayHomeCell& cell) {
    std::vector<Socket> finished;
    std::lock_guard lock(cell.mutex);
    std::erase_if(cell.met, [&](Socket& socket) {
        if (!connection_is_over(socket)) return false;
        finished.push_back(std::move(socket));
        return true;
    });
}

bool retired(const HomeThread& home) { return home.cell->generation.load() != home.generation; }

/// Waits out the pause before the next try; false when the home was restarted meanwhile.
bool pause_before_retry(const HomeThread& home) {
    const auto& timers = home.start.timers;
    for (auto waited = std::chrono::milliseconds(0); waited < timers.retry_pause; waited += timers.pause_step) {
        if (retired(home)) return false;
        std::this_thread::sleep_for(std::min(timers.pause_step, timers.retry_pause - waited));
    }
    return !retired(home);
}

/// A connection met at the home, and the descriptor of the second handle the cell keeps of it.
struct HomeMeeting {
    Socket socket;
    int kept_fd = -1;
};

/// Lets go of the cell's handle of a meeting the service did not take, so that closing the
/// socket really ends the connection.
void forget_meeting(RelayHomeCell& cell, int kept_fd) {
    std::optional<Socket> kept;
    std::lock_guard lock(cell.mutex);
    auto found = std::ranges::find_if(cell.met, [&](const Socket& socket) { return socket.fd() == kept_fd; });
    if (found == cell.met.end()) return;
    kept = std::move(*found);
    cell.met.erase(found);
}

/// One request at the home: the meeting, an error, or none when the home was restarted.
std::optional<Result<HomeMeeting>> one_home_request(HomeThread& home) {
    const auto& timers = home.start.timers;
    auto socket = open_relay_request(home.relay_address, home.home_id, &home.start.account_key, unix_seconds(),
                                     timers.dial);
    if (timers.after_home_request) timers.after_home_request();
    if (!socket) return Result<HomeMeeting>(fail(socket.error()));
    {
        // A restart raises the generation before it takes the handles: seen here under the
        // mutex, or it finds this handle stored.
        std::lock_guard lock(home.cell->mutex);
        if (retired(home)) return std::nullopt;
        home.cell->waiting = second_handle(*socket);
    }
    auto met = await_relay_partner(*socket, timers.home_wait, timers.dial);
    int kept_fd = -1;
    {
        std::lock_guard lock(home.cell->mutex);
        auto handle = std::exchange(home.cell->waiting, std::nullopt);
        if (retired(home)) return std::nullopt;
        if (met && handle) {
            kept_fd = handle->fd();
            home.cell->met.push_back(std::move(*handle));
        }
    }
    if (!met) return Result<HomeMeeting>(fail(met.error()));
    return Result<HomeMeeting>(HomeMeeting{std::move(*socket), kept_fd});
}

void relay_home_thread(HomeThread home) {
    auto& sink = *home.start.sink;
    while (!retired(home) && !sink.stopping()) {
        let_go_of_finished(*home.cell);
        auto outcome = one_home_request(home);
        if (!outcome) return;
        if (*outcome) {
            auto& meeting = **outcome;
            if (!sink.hand_over(std::move(meeting.socket), std::nullopt)) forget_meeting(*home.cell, meeting.kept_fd);
            continue;
        }
        const CoreError& error = outcome->error();
        if (error.display().find("refused this Wallet") != std::string::npos) {
            sink.home_ended(error);
            return;
        }
        if (!pause_before_retry(home)) return;
    }
}

void relay_join_thread(RelayJoinStart join) {
    auto& sink = *join.sink;
    sink.join_dialing();
    auto socket = meet_at_relay(join.relay_address, join.meeting_id, &join.account_key, join.accepted_at,
                                join.timers.join_wait, join.timers.dial);
    if (!socket) {
        sink.join_failed(socket.error());
        return;
    }
    (void)sink.hand_over(std::move(*socket), join.computer_key);
}

void cut_home_connections(RelayHomeCell& cell) {
    std::optional<Socket> waiting;
    std::vector<Socket> met;
    {
        std::lock_guard lock(cell.mutex);
        waiting = std::exchange(cell.waiting, std::nullopt);
        met = std::exchange(cell.met, {});
    }
    if (waiting) socket_shutdown(waiting->fd());
    for (const auto& socket : met) socket_shutdown(socket.fd());
}

}  // namespace

void restart_relay_home(const std::shared_ptr<RelayHomeCell>& cell, std::optional<std::string_view> relay_address,
                        const RelayHomeStart& start) {
    const std::uint64_t generation = cell->generation.fetch_add(1) + 1;
    cut_home_connections(*cell);
    if (!relay_address || !parse_relay_address(*relay_address)) return;
    HomeThread home{cell, generation, start, std::string(*relay_address), relay_home_id(start.phone_link_key)};
    if (!start_detached([home = std::move(home)]() mutable { relay_home_thread(std::move(home)); }))
        start.sink->home_ended(CoreError::io());
}

void start_relay_join(RelayJoinStart start) {
    auto sink = start.sink;
    if (!start_detached([start = std::move(start)]() mutable { relay_join_thread(std::move(start)); }))
        sink->join_failed(CoreError::io());
}

}  // namespace orva::core
