// The computer's handle on a live session with a phone: the commands the shell posts into it,
// the events it hands back, and the reader thread that feeds the session thread from the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "link/link_reader.hpp"
#include "base/errors.hpp"
#include "link/journal.hpp"
#include "crypto/keys.hpp"
#include "link/link.hpp"
#include "link/messages.hpp"
#include "link/passkey_records.hpp"
#include "base/secret.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// Most journal entries pushed and not yet acknowledged.
inline constexpr std::size_t kMaxUnackedEntries = 256;

/// The session's timers and the reader's limit. Only tests change them.
struct BrowserSessionSettings {
    /// Read timeout of the link while the owner has not yet approved.
    std::chrono::milliseconds approval_read_timeout{130'000};
    /// How long the phone may take to approve.
    std::chrono::milliseconds approval_wait{120'000};
    /// Longest single wait while waiting for approval; a silent wait ends with a ping.
    std::chrono::milliseconds approval_poll{10'000};
    /// Read timeout of the link once the session is live.
    std::chrono::milliseconds live_read_timeout{30'000};
    /// A ping goes out when nothing has been sent for this long.
    std::chrono::milliseconds keep_alive{10'000};
    /// How long the phone may take to end a session the computer closed.
    std::chrono::milliseconds close_wait{30'000};
    std::uint64_t reader_limit = kBrowserReaderLimit;
    /// Called on the session's thread after each event is queued, so that the shell's loop can
    /// wake for it at once rather than at its next tick.
    std::function<void()> on_event;
};

namespace session_command {
/// The journal holds a new entry to push.
struct NewEntry {};
/// A whole egg to deliver; `egg_id` comes back in `EggAnswered`.
struct DeliverEgg {
    Bytes egg;
    std::uint64_t egg_id = 0;
};
struct StepUp {
    std::string host;
    std::uint32_t request_id = 0;
};
struct Passkey {
    PasskeyRequestRecord record;
    std::uint32_t request_id = 0;
};
struct GetItem {
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
};
struct ReadRange {
    std::uint64_t offset = 0;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint32_t length = 0;
};
/// Send `Bye` once the journal is empty and no egg awaits its answer.
struct CloseWhenDone {};
struct Stop {};
}  // namespace session_command

using SessionCommand = std::variant<session_command::NewEntry, session_command::DeliverEgg, session_command::StepUp,
                                    session_command::Passkey, session_command::GetItem, session_command::ReadRange,
                                    session_command::CloseWhenDone, session_command::Stop>;

namespace session_event {
/// The phone approved: its Wallet key, the last journal sequence it applied from this device and
/// whether this is a guest session.
struct Connected {
    PublicKey32 wallet_key{};
    std::uint64_t last_sequence = 0;
    bool guest = false;
    /// When the session took the approval in, on its own thread.
    std::chrono::steady_clock::time_point arrived{};
};
/// A whole item; `request_id` 0 means the phone pushed it.
struct ItemArrived {
    SecretString name;
    SecretBytes bytes;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
};
/// An item the phone announced without sending it.
struct ItemListed {
    SecretString name;
    std::uint64_t size = 0;
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
};
struct ItemGone {
    std::uint32_t item_id = 0;
};
struct RangeArrived {
    SecretBytes bytes;
    std::uint64_t offset = 0;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
};
/// The phone finished pushing a class; 255 when every pushed item has been sent.
struct ClassDone {
    std::uint8_t item_class = 0;
    /// When the session took the class's end in, on its own thread.
    std::chrono::steady_clock::time_point arrived{};
};
/// The phone applied the journal entry with this sequence. `item_id` is the phone's id of the
/// item; it is 0 when the phone had applied the entry in an earlier session and the entry asked
/// it to create the item, so the id was never told.
struct EntryAcked {
    std::uint64_t sequence = 0;
    std::uint32_t item_id = 0;
};
/// An item or range request failed: the phone's code (1, 2 or 7), or 4 (too many outstanding)
/// and 7 (invalid range) from this side.
struct RequestFailed {
    std::uint32_t request_id = 0;
    std::uint8_t code = 0;
};
/// The answer to a delivered egg: 0 applied, 1 already applied, 2 refused.
struct EggAnswered {
    std::uint64_t egg_id = 0;
    std::uint32_t item_id = 0;
    std::uint8_t status = 0;
};
struct StepUpAnswered {
    std::uint32_t request_id = 0;
    bool approved = false;
};
struct PasskeyAnswered {
    PasskeyResponseRecord record;
    std::uint32_t request_id = 0;
};
/// The session ended with a `Bye` reason: the phone's own, 0 when it was stopped or closed
/// before approval, 3 when the phone did not end a requested close in time.
struct Ended {
    std::uint8_t reason = 0;
};
/// The session ended on an error: the link failed, timed out or broke the protocol.
struct LinkLost {
    CoreError error;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::Connected, session_event::ItemArrived, session_event::ItemListed,
                                  session_event::ItemGone, session_event::RangeArrived, session_event::ClassDone,
                                  session_event::EntryAcked, session_event::RequestFailed, session_event::EggAnswered,
                                  session_event::StepUpAnswered, session_event::PasskeyAnswered, session_event::Ended,
                                  session_event::LinkLost>;

/// One item of a session's input: a command from the shell or what the reader read.
using SessionInput = std::variant<SessionCommand, ReaderItem>;

/// The shell's handle on a session. Dropping it stops the session and joins its thread.
struct BrowserSession {
    Sender<SessionInput> commands;
    Receiver<SessionEvent> events;
    std::shared_ptr<SharedJournal> journal;
    /// Used only to shut the link down.
    Transport transport;
    std::thread thread;
    std::atomic<std::uint32_t> next_request_id{1};
    /// Whether the session may acknowledge and push the shared journal; shared with its thread.
    std::shared_ptr<std::atomic<bool>> journal_adopted;

    BrowserSession(Sender<SessionInput> commands, Receiver<SessionEvent> events, std::shared_ptr<SharedJournal> journal,
                   Transport transport, std::thread thread);
    BrowserSession(BrowserSession&& other) noexcept;
    BrowserSession& operator=(BrowserSession&& other) noexcept;
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;
    ~BrowserSession();
};

/// When a session may touch the shared journal: at once, or only once the shell has taken it as
/// the visit's session (`adopt_browser_session`). A session that is never adopted (its attempt
/// was retired meanwhile) neither acknowledges nor pushes anything of the journal.
enum class JournalUse : std::uint8_t { Now, OnceAdopted };

/// Sends the computer's `Hello` on the link and starts the reader and session threads. The link's
/// transport is shut down when this fails (read timeout, `Hello` or a transport clone).
Result<BrowserSession> start_browser_session(Link link, const DeviceId& device_id, const PublicKey32& device_key,
                                             bool strict, bool long_code, std::shared_ptr<SharedJournal> journal,
                                             const BrowserSessionSettings& settings = {},
                                             JournalUse journal_use = JournalUse::Now);

/// Lets a session started with `JournalUse::OnceAdopted` use the journal: what the phone said it
/// applied is acknowledged then, and the rest is pushed.
void adopt_browser_session(BrowserSession& session);

/// Records a put in the journal and tells the session; the entry's sequence, or the journal's
/// refusal (then nothing is posted).
Result<std::uint64_t> record_put(BrowserSession& session, std::uint32_t item_id, std::uint8_t item_class,
                                 std::string_view name, ByteView payload);

/// Records a delete of the item; "bad delete" for item 0.
Result<std::uint64_t> record_delete(BrowserSession& session, std::uint32_t item_id);

/// Each request takes the next id and returns it at once; the answer arrives as an event. A
/// request posted after the session ended still gets an id, and nothing happens.
std::uint32_t request_item(BrowserSession& session, std::uint32_t item_id);
std::uint32_t request_range(BrowserSession& session, std::uint32_t item_id, std::uint64_t offset, std::uint32_t length);
std::uint32_t request_step_up(BrowserSession& session, std::string_view host);
std::uint32_t request_passkey(BrowserSession& session, PasskeyRequestRecord record);

/// Asks the session to deliver an egg; the answer is an `EggAnswered` with `egg_id`.
void post_deliver_egg(BrowserSession& session, Bytes egg, std::uint64_t egg_id);

/// Asks the session to end with `Bye` once everything is acknowledged.
void close_when_done(BrowserSession& session);

/// Stops the session: posts `Stop`, shuts the link down and joins the session thread.
void stop_browser_session(BrowserSession session);

/// The next event if there is one, without waiting.
std::optional<SessionEvent> take_session_event(BrowserSession& session);

/// Hands an event to the shell; when the shell's receiver is gone the event is dropped and its
/// names and bytes wipe themselves.
void emit_session_event(const Sender<SessionEvent>& events, SessionEvent event);

}  // namespace orva::core
