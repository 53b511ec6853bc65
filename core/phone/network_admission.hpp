// What the service holds of its connections before they reach a session: every connection still
// in its handshake or waiting for its turn (so that a stop can shut them all at once), and the
// turns of the network sessions, one at a time in the order their handshakes finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "link/transport.hpp"

namespace orva::core {

/// Second handles on the connections that are not yet in a session slot.
class OpenConnections {
public:
    /// Keeps `handle` and gives its number. Once `shut_all` has run, the handle is shut down at
    /// once instead and none is given.
    std::optional<std::uint64_t> add(Transport handle);
    /// Closes the handle with this number; its stream stays up through the other handles unless
    /// `shut_down` asks to end it for all of them.
    void remove(std::uint64_t number, bool shut_down = false);
    /// Shuts every kept stream down in both directions, and every one added later.
    void shut_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Transport> open_;
    std::uint64_t next_ = 0;
    bool shut_ = false;
};

/// One network session at a time; the others wait in the order they asked.
class SessionTurns {
public:
    /// Waits for this caller's turn; false when the turns were closed first.
    bool take();
    /// Ends the current turn, so the next waiter's begins.
    void give_back();
    /// Wakes every waiter with false, now and from now on.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    bool busy_ = false;
    bool closed_ = false;
};

/// A turn held until the guard goes.
class SessionTurn {
public:
    explicit SessionTurn(SessionTurns& turns) : turns_(turns), held_(turns.take()) {}
    ~SessionTurn() {
        if (held_) turns_.give_back();
    }
    SessionTurn(const SessionTurn&) = delete;
    SessionTurn& operator=(const SessionTurn&) = delete;
    bool held() const { return held_; }

private:
    SessionTurns& turns_;
    bool held_;
};

}  // namespace orva::core
