/*
 * Runs one session on its own thread: it waits for the phone's approval, settles what the phone
 * already applied, then loops over pushing the journal, taking one input item and keeping the link
 * alive. The journal, its adoption flag and the reader's byte count are shared with other threads;
 * the pending tables are used on this thread alone and need no lock. Requests that expect an
 * answer are noted when sent, and a passkey, step-up, range or egg answer without a matching note
 * ends the session. Handlers return whether to go on, and an error from any of them becomes
 * `LinkLost` in `run_browser_session`.
 */
#include "computer/session_loop.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace orva::core {

namespace {

namespace cmd = session_command;
namespace ev = session_event;

// Joins several lambdas into one visitor for `std::visit`. A lambda for the exact type wins over a
// generic `auto&` one, which is how `session_on_message` gets its fallback.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The event is queued before the callback, so a shell woken by it finds the event. The callback is
// the shell's code, so emit only with the journal's mutex released.
void emit(BrowserSessionState& state, SessionEvent event) {
    emit_session_event(state.events, std::move(event));
    if (state.settings.on_event) state.settings.on_event();
}

/// Sends one message, noting when the send began.
Status send(BrowserSessionState& state, const WireMessage& message) {
    // Noted before the write, so after a slow send the next ping comes sooner rather than later.
    state.last_send = SessionClock::now();
    return send_message(state.writer, message);
}

/// Sends a whole stream in pieces.
Status send_stream(BrowserSessionState& state, std::uint32_t stream_id, ByteView bytes) {
    // `send_stream_chunk` returns the position after the piece it sent. Empty bytes send nothing,
    // so an empty stream consists of its announcement alone.
    std::size_t position = 0;
    while (position < bytes.size()) {
        // Renewed for each piece, so a long stream counts as traffic for the keep-alive while it
        // is going out.
        state.last_send = SessionClock::now();
        position = ORVA_TRY(send_stream_chunk(state.writer, stream_id, bytes, position));
    }
    return {};
}

// Journal entries and eggs draw from the same counter, so an id in `pending_eggs` cannot also
// belong to a journal push.
std::uint32_t next_stream_id(BrowserSessionState& state) { return ++state.stream_counter; }

Status send_ping(BrowserSessionState& state) { return send(state, Ping{++state.ping_counter}); }

// Gives the item's bytes back to the count the reader holds against its limit. It must run for
// every item taken, failed reads included, or the count would only grow.
void take_reader_size(BrowserSessionState& state, const ReaderItem& item) { state.in_flight->fetch_sub(item.size); }

void lower_outstanding(BrowserSessionState& state) {
    // An error report is not matched against a pending request before this is called, so the count
    // may already be zero and must not go below it.
    if (state.outstanding > 0) --state.outstanding;
}

/// Drops from the journal what the phone has already applied and reports each dropped entry as
/// acknowledged, so that the shell clears its marks as for any acknowledgement.
void settle_applied(BrowserSessionState& state, std::uint64_t through) {
    // Collected under the lock and emitted after it, because `emit` runs the shell's callback,
    // which may want the journal itself.
    std::vector<ev::EntryAcked> applied;
    {
        std::lock_guard lock(state.journal->mutex);
        Journal& journal = state.journal->journal;
        // Entries are ordered by sequence, so the walk stops at the first one above `through`:
        // with 5, 6 and 7 stored and `through` 6, entries 5 and 6 are reported and 7 stays. They
        // are copied before `journal_ack` drops them.
        for (auto it = journal.entries.begin(); it != journal.entries.end() && it->first <= through; ++it)
            applied.push_back({it->first, it->second.item_id});
        journal_ack(journal, through);
    }
    for (const auto& acked : applied) emit(state, acked);
}

/// Pushes journal entries above `pushed_up_to` while fewer than 256 await their
/// acknowledgement. Nothing is pushed once the closing `Bye` is out: the phone's `Bye` would end
/// the session before it could apply them, so they stay in the journal for the shell.
Status push_journal(BrowserSessionState& state) {
    // Read anew at each call, so an adoption takes effect on the pass that its `NewEntry` wakes.
    if (!state.journal_adopted->load()) return {};
    // `exchange` empties the field, so the phone's last sequence is settled once, before the first
    // push. It stands ahead of the close check so that applied entries are dropped even when
    // nothing more may be sent.
    if (state.applied_through) settle_applied(state, *std::exchange(state.applied_through, std::nullopt));
    if (state.close_deadline) return {};
    for (;;) {
        JournalEntry entry;
        {
            std::lock_guard lock(state.journal->mutex);
            const Journal& journal = state.journal->journal;
            // Acknowledged entries leave the journal, so those still there up to `pushed_up_to`
            // are the ones awaiting an answer. With entries 45 to 300 present and 300 pushed, that
            // is 256, and pushing waits for an acknowledgement.
            if (journal_count_through(journal, state.pushed_up_to) >= kMaxUnackedEntries) return {};
            const JournalEntry* next = journal_first_after(journal, state.pushed_up_to);
            if (!next) return {};
            // Copied, because the lock is released before sending: the shell may change the
            // journal meanwhile, and a slow link must not keep it from recording entries.
            entry = *next;
        }
        std::uint32_t stream_id = next_stream_id(state);
        ORVA_TRY(send(state, JournalPush{
                                 .sequence = entry.sequence,
                                 .stream_id = stream_id,
                                 .is_delete = entry.is_delete,
                                 .item_id = entry.item_id,
                                 .item_class = entry.item_class,
                                 .size = static_cast<std::uint32_t>(entry.payload.size()),
                                 .name = entry.name,
                             }));
        ORVA_TRY(send_stream(state, stream_id, entry.payload));
        // Advanced only once the whole entry is out. A failed send ends the session and leaves the
        // entry in the journal.
        state.pushed_up_to = entry.sequence;
    }
}

// Entries that were pushed but not acknowledged are still stored, so empty means the phone has
// confirmed everything.
bool journal_is_empty(BrowserSessionState& state) {
    std::lock_guard lock(state.journal->mutex);
    return state.journal->journal.entries.empty();
}

// Runs on every pass of the live loop, and the deadline doubles as the mark that `Bye` has been
// sent, so it goes out once. Only the journal and unanswered eggs hold the close back; open item,
// range, step-up and passkey requests do not.
Status check_close(BrowserSessionState& state) {
    if (!state.close_when_done || state.close_deadline || !state.pending_eggs.empty()) return {};
    if (!journal_is_empty(state)) return {};
    ORVA_TRY(send(state, Bye{bye::kNormal}));
    // From here the session waits for the phone's own `Bye`; `run_live` gives up at this time.
    state.close_deadline = SessionClock::now() + state.settings.close_wait;
    return {};
}

/// The phone's `Hello`, or none when the session ended before it (the ending already emitted).
/// Commands that arrive meanwhile are kept in `kept`.
Result<std::optional<HelloPhone>> wait_for_approval(BrowserSessionState& state, std::vector<SessionCommand>& kept) {
    // Fixed once for the whole wait, so pings and other traffic do not extend it. With the default
    // settings a silent phone is pinged every 10 s and the wait fails after 120 s.
    auto deadline = SessionClock::now() + state.settings.approval_wait;
    for (;;) {
        auto now = SessionClock::now();
        if (now >= deadline) return fail(CoreError::rejected("approval timed out"));
        auto item = state.input.recv_until(std::min(deadline, now + state.settings.approval_poll));
        if (!item) {
            // The channel closes when the reader and the handle have both let go of their senders.
            // Any other error here is the end of one poll, answered with a ping.
            if (is_channel_closed(item.error())) return fail(item.error());
            ORVA_TRY(send_ping(state));
            continue;
        }
        if (auto* read = std::get_if<ReaderItem>(&*item)) {
            take_reader_size(state, *read);
            if (!read->message) return fail(read->message.error());
            WireMessage& message = *read->message;
            if (auto* hello = std::get_if<HelloPhone>(&message)) return std::optional<HelloPhone>(*hello);
            if (auto* ping = std::get_if<Ping>(&message)) {
                ORVA_TRY(send(state, Pong{ping->counter}));
            } else if (std::holds_alternative<Pong>(message)) {
                // nothing to do
            } else if (auto* bye = std::get_if<Bye>(&message)) {
                emit(state, ev::Ended{bye->reason});
                // An empty optional rather than an error: `Ended` is already out, and an error
                // would add a `LinkLost` after it.
                return std::optional<HelloPhone>();
            } else {
                return fail(CoreError::rejected("expected hello"));
            }
            continue;
        }
        auto& command = std::get<SessionCommand>(*item);
        if (std::holds_alternative<cmd::NewEntry>(command)) continue;  // the journal is pushed once approved
        // Before approval nothing has been pushed, so a graceful close has nothing to wait for and
        // ends at once like a stop. Commands in `kept` are then dropped without an event.
        if (std::holds_alternative<cmd::CloseWhenDone>(command) || std::holds_alternative<cmd::Stop>(command)) {
            (void)send(state, Bye{bye::kNormal});
            emit(state, ev::Ended{bye::kNormal});
            return std::optional<HelloPhone>();
        }
        kept.push_back(std::move(command));
    }
}

/// The phone approved: drops what it has already applied, reports the approval and sends the
/// requests kept while waiting.
Result<SessionFlow> connect(BrowserSessionState& state, const HelloPhone& hello, std::vector<SessionCommand>& kept) {
    // Replaces the longer approval timeout, 130 s by default against 30 s here: a silence that was
    // fine while the owner was deciding now ends the link.
    ORVA_TRY(transport_set_read_timeout(state.transport, state.settings.live_read_timeout));
    // A session the shell has not taken yet leaves the journal alone until it does.
    if (state.journal_adopted->load())
        settle_applied(state, hello.last_sequence);
    else
        state.applied_through = hello.last_sequence;
    // Pushing starts above what the phone has. If it reports 12 and the journal holds 11 to 14,
    // then 11 and 12 are settled and 13 is the first to go out. This holds before adoption too,
    // when settling is merely put off.
    state.pushed_up_to = hello.last_sequence;
    emit(state, ev::Connected{hello.wallet_key, hello.last_sequence, hello.guest, SessionClock::now()});
    // Run after `Connected`, so the shell sees the approval before any answer or refusal, and in
    // the order they were posted.
    for (auto& command : kept) {
        if (ORVA_TRY(session_on_command(state, std::move(command))) == SessionFlow::Stop) return SessionFlow::Stop;
    }
    kept.clear();
    return SessionFlow::Continue;
}

/// A ping when nothing has been sent for the keep-alive time.
Status keep_alive(BrowserSessionState& state) {
    if (SessionClock::now() - state.last_send >= state.settings.keep_alive) return send_ping(state);
    return {};
}

// Each pass pushes, checks for the close and then waits for one item. Nothing else triggers a
// push, so an acknowledgement or a `NewEntry` does its work simply by starting another pass.
Status run_live(BrowserSessionState& state) {
    for (;;) {
        ORVA_TRY(push_journal(state));
        // After the push, which may have just settled the last entries and left the journal empty.
        ORVA_TRY(check_close(state));
        auto now = SessionClock::now();
        // Waits until the next ping is due. With the last send at 100 s and a keep-alive of 10 s
        // that is 110 s; if it is already 112 s, the wait ends at once unless an item is queued.
        auto until = std::max(now, state.last_send + state.settings.keep_alive);
        if (state.close_deadline) until = std::min(until, *state.close_deadline);
        auto item = state.input.recv_until(until);
        SessionFlow flow = SessionFlow::Continue;
        if (!item) {
            if (is_channel_closed(item.error())) return fail(item.error());
            // A wait that ran out means either that a ping is due, which `keep_alive` below
            // handles, or that the phone let the close time pass.
            if (state.close_deadline && SessionClock::now() >= *state.close_deadline) {
                emit(state, ev::Ended{bye::kCloseTimedOut});
                return {};
            }
        } else if (auto* read = std::get_if<ReaderItem>(&*item)) {
            // Done before the message is looked at, so a failed read is given back as well.
            take_reader_size(state, *read);
            if (!read->message) return fail(read->message.error());
            flow = ORVA_TRY(session_on_message(state, std::move(*read->message)));
        } else {
            flow = ORVA_TRY(session_on_command(state, std::move(std::get<SessionCommand>(*item))));
        }
        // Either the phone's `Bye` was already reported as `Ended`, or the shell asked for the
        // stop, which emits no event once the session is live.
        if (flow == SessionFlow::Stop) return {};
        // Checked after every item, not only after a quiet wait: a phone that keeps sending (a
        // long push) must still hear from us before its read timeout.
        ORVA_TRY(keep_alive(state));
    }
}

// `kept` lives here because it is filled in the first phase and used up in the second. Success
// means the session ended in an orderly way, in whichever phase.
Status run_phases(BrowserSessionState& state) {
    std::vector<SessionCommand> kept;
    auto hello = ORVA_TRY(wait_for_approval(state, kept));
    if (!hello) return {};
    if (ORVA_TRY(connect(state, *hello, kept)) == SessionFlow::Stop) return {};
    return run_live(state);
}

Result<SessionFlow> deliver_egg(BrowserSessionState& state, cmd::DeliverEgg& command) {
    if (command.egg.size() > kMaxCrumbBytes) {
        // Refused here rather than ending the session: the same egg would be delivered again at
        // every connection.
        wipe(command.egg);
        emit(state, ev::EggAnswered{command.egg_id, 0, crumb_status::kRefused});
        return SessionFlow::Continue;
    }
    std::uint32_t stream_id = next_stream_id(state);
    // The outcome is held back instead of returned at once, so that the egg is wiped after a
    // failed send too.
    auto sent = [&]() -> Status {
        ORVA_TRY(send(state, CrumbPush{stream_id, static_cast<std::uint32_t>(command.egg.size())}));
        return send_stream(state, stream_id, command.egg);
    }();
    wipe(command.egg);
    command.egg = Bytes();
    ORVA_TRY(sent);
    // Keyed by stream id, because that is what the phone's `CrumbAck` names; the value is the
    // shell's own id. Adding it after the send loses no answer, since this same thread handles the
    // phone's messages.
    state.pending_eggs.emplace(stream_id, command.egg_id);
    return SessionFlow::Continue;
}

// A malformed host or a full table is answered as not approved, which the shell cannot tell from
// the owner saying no.
Result<SessionFlow> step_up(BrowserSessionState& state, cmd::StepUp& command) {
    if (!is_host_name(command.host) || state.pending_step_ups.size() >= kMaxPendingStepUps) {
        emit(state, ev::StepUpAnswered{command.request_id, false});
        return SessionFlow::Continue;
    }
    state.pending_step_ups.insert(command.request_id);
    ORVA_TRY(send(state, StepUpRequest{command.request_id, std::move(command.host)}));
    return SessionFlow::Continue;
}

Result<SessionFlow> passkey(BrowserSessionState& state, cmd::Passkey& command) {
    // Encoding also serves as the check of the record: one that cannot be encoded is refused
    // locally and never reaches the phone.
    auto record = encode_passkey_request(command.record);
    if (!record || state.pending_passkeys.size() >= kMaxPendingPasskeys) {
        PasskeyResponseRecord refused;
        refused.status = passkey_status::kBadRequest;
        refused.kind = command.record.kind;
        emit(state, ev::PasskeyAnswered{std::move(refused), command.request_id});
        return SessionFlow::Continue;
    }
    // The kind is kept so that `on_passkey_answer` can tell whether the answer fits the request.
    state.pending_passkeys.emplace(command.request_id, command.record.kind);
    ORVA_TRY(send(state, PasskeyRequest{command.request_id, to_secret(*record)}));
    wipe(*record);
    return SessionFlow::Continue;
}

// Items and ranges share one count of outstanding requests. A slot is freed when the whole item or
// range has arrived or the phone reports an error for it.
Result<SessionFlow> get_item(BrowserSessionState& state, const cmd::GetItem& command) {
    if (state.outstanding >= kMaxOutstandingRequests) {
        emit(state, ev::RequestFailed{command.request_id, error_report::kTooManyPending});
        return SessionFlow::Continue;
    }
    ++state.outstanding;
    ORVA_TRY(send(state, GetItem{command.request_id, command.item_id}));
    return SessionFlow::Continue;
}

Result<SessionFlow> read_range(BrowserSessionState& state, const cmd::ReadRange& command) {
    // Subtracting from the maximum keeps the test itself from wrapping. With length 10 the largest
    // offset allowed is 2^64 - 11, so 2^64 - 5 is refused.
    bool overflows = command.offset > std::numeric_limits<std::uint64_t>::max() - command.length;
    if (command.length == 0 || command.length > kMaxRangeBytes || overflows) {
        emit(state, ev::RequestFailed{command.request_id, error_report::kBadRange});
        return SessionFlow::Continue;
    }
    if (state.outstanding >= kMaxOutstandingRequests) {
        emit(state, ev::RequestFailed{command.request_id, error_report::kTooManyPending});
        return SessionFlow::Continue;
    }
    ++state.outstanding;
    // The full range is stored because `on_range_start` compares each field with what the phone
    // announces.
    state.pending_ranges.insert_or_assign(command.request_id,
                                          PendingRange{command.offset, command.item_id, command.length});
    ORVA_TRY(send(state, RangeRequest{command.request_id, command.item_id, command.offset, command.length}));
    return SessionFlow::Continue;
}

// Shared by `stream_open` and `stream_data`, since both can return a finished stream. No value
// means more pieces are to come, and an error from either ends the session.
Result<SessionFlow> finished_stream(BrowserSessionState& state,
                                    Result<std::optional<FinishedStream<SessionStreamDescription>>> result) {
    auto finished = ORVA_TRY(std::move(result));
    if (finished) emit_stream_result(state, std::move(*finished));
    return SessionFlow::Continue;
}

Result<SessionFlow> on_entry_ack(BrowserSessionState& state, const EntryAck& ack) {
    // With entries pushed up to 20, an acknowledgement of 21 names something the phone cannot have
    // received and ends the session.
    if (ack.sequence > state.pushed_up_to) return fail(CoreError::rejected("ack for an entry never sent"));
    if (!state.journal_adopted->load()) return SessionFlow::Continue;  // nothing of the journal was sent
    {
        // Removing the entry is also what makes room in the limit that `push_journal` counts. The
        // lock is released before the event goes out.
        std::lock_guard lock(state.journal->mutex);
        journal_remove(state.journal->journal, ack.sequence);
    }
    emit(state, ev::EntryAcked{ack.sequence, ack.item_id});
    return SessionFlow::Continue;
}

Result<SessionFlow> on_passkey_answer(BrowserSessionState& state, const PasskeyAnswer& answer) {
    auto pending = state.pending_passkeys.find(answer.request_id);
    if (pending == state.pending_passkeys.end()) {
        return fail(CoreError::rejected("passkey answer for a request never sent"));
    }
    // Copied out before the erase, which invalidates the iterator. The request is used up whatever
    // the answer turns out to hold, so a second answer to it ends the session.
    std::uint8_t kind = pending->second;
    state.pending_passkeys.erase(pending);
    auto record = ORVA_TRY(decode_passkey_response(answer.record));
    if (record.kind != kind) return fail(CoreError::rejected("passkey answer for another kind of request"));
    emit(state, ev::PasskeyAnswered{std::move(record), answer.request_id});
    return SessionFlow::Continue;
}

Result<SessionFlow> on_range_start(BrowserSessionState& state, const RangeStart& start) {
    auto pending = state.pending_ranges.find(start.request_id);
    bool matches = pending != state.pending_ranges.end() && pending->second.item_id == start.item_id &&
                   pending->second.offset == start.offset && pending->second.length == start.length;
    // Erased only after the comparison, which reads through the iterator. The request still counts
    // as outstanding until its bytes are complete.
    if (pending != state.pending_ranges.end()) state.pending_ranges.erase(pending);
    if (!matches) return fail(CoreError::rejected("range never requested"));
    // `start.length` equals the requested length by now, so the stream is no larger than the limit
    // `read_range` applied.
    return finished_stream(state, stream_open(state.streams, start.stream_id, start.length,
                                              SessionStreamDescription{.kind = SessionStreamDescription::Kind::Range,
                                                                       .offset = start.offset,
                                                                       .request_id = start.request_id,
                                                                       .item_id = start.item_id}));
}

Result<SessionFlow> on_error_report(BrowserSessionState& state, const ErrorReport& report) {
    if (report.fatal) return fail(CoreError::rejected("host reported a fatal error"));
    // Reports that are neither fatal nor about a request are ignored.
    if (report.subject != error_report::kSubjectRequest) return SessionFlow::Continue;
    auto request_id = static_cast<std::uint32_t>(report.id);
    lower_outstanding(state);
    // A range refused before its `RangeStart` still has its entry here; for an item request there
    // is nothing to erase.
    state.pending_ranges.erase(request_id);
    emit(state, ev::RequestFailed{request_id, report.code});
    return SessionFlow::Continue;
}

}  // namespace

// The last stop for every error of the session. An orderly end has been dealt with in the phases,
// so only a failure emits here, and the link is shut down in both cases, which also ends the
// reader.
void run_browser_session(BrowserSessionState state) {
    auto ended = run_phases(state);
    if (!ended) {
        // After an I/O error the link itself is broken and a farewell could not get through; for
        // other errors the phone is told that the session ended on a fault.
        if (ended.error().kind() != CoreError::Kind::Io) (void)send(state, Bye{bye::kError});
        emit(state, ev::LinkLost{ended.error()});
    }
    transport_shutdown(state.transport);
}

// Called for commands kept during approval and for those taken by the live loop. `NewEntry` does
// nothing itself: its arrival ends the wait, and the next pass pushes the journal. There is no
// generic handler, so a new command type does not compile until it is handled.
Result<SessionFlow> session_on_command(BrowserSessionState& state, SessionCommand command) {
    return std::visit(Overloaded{
                          [&](cmd::NewEntry&) -> Result<SessionFlow> { return SessionFlow::Continue; },
                          [&](cmd::DeliverEgg& c) { return deliver_egg(state, c); },
                          [&](cmd::StepUp& c) { return step_up(state, c); },
                          [&](cmd::Passkey& c) { return passkey(state, c); },
                          [&](cmd::GetItem& c) { return get_item(state, c); },
                          [&](cmd::ReadRange& c) { return read_range(state, c); },
                          [&](cmd::CloseWhenDone&) -> Result<SessionFlow> {
                              // Only noted here; `check_close` acts on it at the next pass, once
                              // its conditions hold.
                              state.close_when_done = true;
                              return SessionFlow::Continue;
                          },
                          [&](cmd::Stop&) -> Result<SessionFlow> {
                              (void)send(state, Bye{bye::kNormal});
                              return SessionFlow::Stop;
                          },
                      },
                      command);
}

// Unprefixed types are messages from the phone, and those under `ev` are events for the shell,
// even where the names match. Types without a handler of their own, such as a second `HelloPhone`,
// reach the generic one at the end and fail the session.
Result<SessionFlow> session_on_message(BrowserSessionState& state, WireMessage message) {
    return std::visit(Overloaded{
                          [&](ItemStart& m) {
                              return finished_stream(state,
                                                     stream_open(state.streams, m.stream_id, m.size,
                                                                 SessionStreamDescription{.name = std::move(m.name),
                                                                                          .request_id = m.request_id,
                                                                                          .item_id = m.item_id,
                                                                                          .item_class = m.item_class}));
                          },
                          [&](StreamData& m) {
                              // The result is kept aside so that the received piece is wiped
                              // before an error can return.
                              auto result = stream_data(state.streams, m.stream_id, m.data);
                              wipe(m.data);
                              return finished_stream(state, std::move(result));
                          },
                          [&](ClassDone& m) -> Result<SessionFlow> {
                              emit(state, ev::ClassDone{m.item_class, SessionClock::now()});
                              return SessionFlow::Continue;
                          },
                          [&](ItemListed& m) -> Result<SessionFlow> {
                              emit(state, ev::ItemListed{std::move(m.name), m.size, m.item_id, m.item_class});
                              return SessionFlow::Continue;
                          },
                          [&](ItemGone& m) -> Result<SessionFlow> {
                              emit(state, ev::ItemGone{m.item_id});
                              return SessionFlow::Continue;
                          },
                          [&](EntryAck& m) { return on_entry_ack(state, m); },
                          [&](CrumbAck& m) -> Result<SessionFlow> {
                              auto pending = state.pending_eggs.find(m.stream_id);
                              if (pending == state.pending_eggs.end())
                                  return fail(CoreError::rejected("ack for a crumb never sent"));
                              // Read before the erase invalidates the iterator. Removing the last
                              // waiting egg may also let a requested close go ahead on the next
                              // pass.
                              std::uint64_t egg_id = pending->second;
                              state.pending_eggs.erase(pending);
                              emit(state, ev::EggAnswered{egg_id, m.item_id, m.status});
                              return SessionFlow::Continue;
                          },
                          [&](StepUpAnswer& m) -> Result<SessionFlow> {
                              // `erase` returns how many ids it removed, so 0 covers both an
                              // unknown request and a second answer to the same one.
                              if (state.pending_step_ups.erase(m.request_id) == 0) {
                                  return fail(CoreError::rejected("step-up answer for a request never sent"));
                              }
                              emit(state, ev::StepUpAnswered{m.request_id, m.approved});
                              return SessionFlow::Continue;
                          },
                          [&](PasskeyAnswer& m) { return on_passkey_answer(state, m); },
                          [&](RangeStart& m) { return on_range_start(state, m); },
                          [&](ErrorReport& m) { return on_error_report(state, m); },
                          [&](Ping& m) -> Result<SessionFlow> {
                              ORVA_TRY(send(state, Pong{m.counter}));
                              return SessionFlow::Continue;
                          },
                          [&](Pong&) -> Result<SessionFlow> { return SessionFlow::Continue; },
                          [&](Bye& m) -> Result<SessionFlow> {
                              // This is also how a close from our side completes: the phone
                              // answers with its own `Bye`, and its reason is the one reported.
                              emit(state, ev::Ended{m.reason});
                              return SessionFlow::Stop;
                          },
                          [&](auto&) -> Result<SessionFlow> { return fail(CoreError::rejected("unexpected message")); },
                      },
                      message);
}

// Turns a complete stream into its event and frees the request's slot here rather than at the
// stream's start, so a slow transfer holds its slot until the last byte.
void emit_stream_result(BrowserSessionState& state, FinishedStream<SessionStreamDescription> stream) {
    auto& description = stream.description;
    if (description.kind == SessionStreamDescription::Kind::Range) {
        lower_outstanding(state);
        emit(state, ev::RangeArrived{std::move(stream.bytes), description.offset, description.request_id,
                                     description.item_id});
        return;
    }
    // A pushed item has request id 0 and never raised the count, so lowering it would free a slot
    // that belongs to another request.
    if (description.request_id != 0) lower_outstanding(state);
    emit(state, ev::ItemArrived{std::move(description.name), std::move(stream.bytes), description.request_id,
                                description.item_id, description.item_class});
}

}  // namespace orva::core
