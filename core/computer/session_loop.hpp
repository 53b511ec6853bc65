// The computer's side of the session protocol, run by the session thread: the wait for the
// owner's approval, then the live loop that pushes the journal, delivers eggs, sends requests,
// collects streams and closes on request. It is the only writer of the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "computer/browser_session.hpp"
#include "base/channel.hpp"
#include "base/errors.hpp"
#include "link/journal.hpp"
#include "link/link.hpp"
#include "link/messages.hpp"
#include "link/streams.hpp"

namespace orva::core {

using SessionClock = std::chrono::steady_clock;

/// What an incoming stream is: an item (`ItemStart`: name, request id, item id, class) or a
/// range (`RangeStart`: offset, request id, item id).
struct SessionStreamDescription {
    enum class Kind : std::uint8_t { Item, Range };
    Kind kind = Kind::Item;
    SecretString name{};
    std::uint64_t offset = 0;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
};

struct PendingRange {
    std::uint64_t offset = 0;
    std::uint32_t item_id = 0;
    std::uint32_t length = 0;
};

/// Everything the session thread owns.
struct BrowserSessionState {
    Receiver<SessionInput> input;
    Sender<SessionEvent> events;
    SessionClock::time_point last_send = SessionClock::now();
    /// Set once the closing `Bye` has been sent.
    std::optional<SessionClock::time_point> close_deadline{};
    LinkWriter writer;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
    std::shared_ptr<SharedJournal> journal;
    StreamTable<SessionStreamDescription> streams = new_stream_table<SessionStreamDescription>(kComputerStreamBudget);
    std::map<std::uint32_t, std::uint64_t> pending_eggs{};     ///< stream id to egg id
    std::set<std::uint32_t> pending_step_ups{};                ///< request ids
    std::map<std::uint32_t, std::uint8_t> pending_passkeys{};  ///< request id to kind
    std::map<std::uint32_t, PendingRange> pending_ranges{};    ///< by request id
    /// Sets the read timeout and shuts the link down.
    Transport transport;
    std::uint64_t pushed_up_to = 0;
    std::uint64_t outstanding = 0;
    std::uint64_t ping_counter = 0;
    std::uint32_t stream_counter = 0;
    bool close_when_done = false;
    BrowserSessionSettings settings;
    /// Whether the shell has taken this session as its own; until then the journal is untouched.
    std::shared_ptr<std::atomic<bool>> journal_adopted = std::make_shared<std::atomic<bool>>(true);
    /// What the phone's `Hello` said it applied, while that waits for the adoption.
    std::optional<std::uint64_t> applied_through{};
};

/// What a handler tells the loop.
enum class SessionFlow { Continue, Stop };

/// Runs the session to its end, reports the ending as an event (none when the shell stopped a
/// live session) and shuts the link down.
void run_browser_session(BrowserSessionState state);

/// Handles one command of the shell while the session is live.
Result<SessionFlow> session_on_command(BrowserSessionState& state, SessionCommand command);

/// Handles one message of the phone while the session is live.
Result<SessionFlow> session_on_message(BrowserSessionState& state, WireMessage message);

/// A stream of the phone has finished: lowers the outstanding count for a requested one and
/// emits `ItemArrived` or `RangeArrived`.
void emit_stream_result(BrowserSessionState& state, FinishedStream<SessionStreamDescription> stream);

}  // namespace orva::core
