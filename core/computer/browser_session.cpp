/*
 * Starts a session with a phone and gives the shell a handle to drive it. A detached reader thread
 * turns the link into items, and the shell's commands go into the same input channel, so one
 * session thread takes both in a single order. Its events come back through a second channel,
 * which the shell polls. Journal entries are appended here under the shared mutex, and the session
 * is woken only afterwards. A handle ends in a fixed order: `Stop` is queued, the link is shut
 * down and the thread is joined.
 */
#include "computer/browser_session.hpp"

#include <exception>

#include "base/threads.hpp"
#include "computer/session_loop.hpp"

namespace orva::core {

namespace {

// A failed send is ignored, so callers cannot learn from here that the session has ended. The
// in-place type picks the command side of the input variant, since the same channel also carries
// the reader's items.
void post(const BrowserSession& session, SessionCommand command) {
    (void)session.commands.send(SessionInput(std::in_place_type<SessionCommand>, std::move(command)));
}

// `fetch_add` returns the value before the increment, so the first id is 1, then 2; 0 is what
// `ItemArrived` carries for an item the phone pushed.
std::uint32_t take_request_id(BrowserSession& session) { return session.next_request_id.fetch_add(1); }

void stop_and_join(BrowserSession& session) {
    // A handle that was moved from or already stopped has no joinable thread. Returning here keeps
    // it from using a channel and transport that have gone to another handle.
    if (!session.thread.joinable()) return;
    // Queued before the shutdown, so that it stands ahead of any read failure the shutdown causes.
    post(session, session_command::Stop{});
    transport_shutdown(session.transport);
    // The handle can end on its own thread: the shell's event channel may hold a session that was
    // never taken out of it while that session's event callback holds the channel, so the session's
    // thread is the one that lets go of both. It is ending already and cannot wait for itself.
    if (session.thread.get_id() == std::this_thread::get_id()) {
        // A `std::thread` destroyed while still joinable terminates the process, so a thread that
        // cannot be joined here has to be detached.
        session.thread.detach();
        return;
    }
    session.thread.join();
}

}  // namespace

// `journal_adopted` is not among the parameters and stays null until `start_browser_session` sets
// it.
BrowserSession::BrowserSession(Sender<SessionInput> commands, Receiver<SessionEvent> events,
                               std::shared_ptr<SharedJournal> journal, Transport transport, std::thread thread)
    : commands(std::move(commands)),
      events(std::move(events)),
      journal(std::move(journal)),
      transport(std::move(transport)),
      thread(std::move(thread)) {}

// An atomic cannot be moved, so the counter is copied and ids go on from where the old handle
// stood. The move as a whole is not atomic: no other thread may be using `other` meanwhile.
BrowserSession::BrowserSession(BrowserSession&& other) noexcept
    : commands(std::move(other.commands)),
      events(std::move(other.events)),
      journal(std::move(other.journal)),
      transport(std::move(other.transport)),
      thread(std::move(other.thread)),
      next_request_id(other.next_request_id.load()),
      journal_adopted(std::move(other.journal_adopted)) {}

BrowserSession& BrowserSession::operator=(BrowserSession&& other) noexcept {
    if (this != &other) {
        // The old session must end first: `Stop` has to travel through its own channel, and
        // assigning over a joinable `std::thread` terminates the process.
        stop_and_join(*this);
        commands = std::move(other.commands);
        events = std::move(other.events);
        journal = std::move(other.journal);
        transport = std::move(other.transport);
        thread = std::move(other.thread);
        next_request_id.store(other.next_request_id.load());
        journal_adopted = std::move(other.journal_adopted);
    }
    return *this;
}

BrowserSession::~BrowserSession() { stop_and_join(*this); }

Result<BrowserSession> start_browser_session(Link link, const DeviceId& device_id, const PublicKey32& device_key,
                                             bool strict, bool long_code, std::shared_ptr<SharedJournal> journal,
                                             const BrowserSessionSettings& settings, JournalUse journal_use) {
    // The steps run in a lambda so that `ORVA_TRY` leaves only the lambda, and one place below
    // shuts the link down for whichever step failed. `Hello` is written before any thread exists,
    // so nothing else is using the writer.
    auto prepared = [&]() -> Result<Transport> {
        ORVA_TRY(transport_set_read_timeout(link.transport, settings.approval_read_timeout));
        ORVA_TRY(send_message(link.writer, HelloComputer{device_id, device_key, strict, long_code}));
        return transport_try_clone(link.transport);
    }();
    if (!prepared) {
        transport_shutdown(link.transport);
        return fail(prepared.error());
    }
    auto sent_at = SessionClock::now();

    auto [input_sender, input_receiver] = make_channel<SessionInput>();
    // Shared ownership, because the detached reader may outlive the session that subtracts from
    // this count.
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto reader = start_detached([reader = std::move(link.reader), sender = input_sender, in_flight,
                                  limit = settings.reader_limit]() mutable {
        // An exception leaving a thread's function would terminate the whole process.
        try {
            run_link_reader(
                std::move(reader),
                [&](ReaderItem item) {
                    return sender.send(SessionInput(std::in_place_type<ReaderItem>, std::move(item)));
                },
                *in_flight, limit);
        } catch (...) {
            // The session thread learns of the end when this sender goes away.
        }
    });
    if (!reader) {
        transport_shutdown(link.transport);
        return fail(reader.error());
    }

    auto [event_sender, event_receiver] = make_channel<SessionEvent>();
    BrowserSessionState state{
        .input = std::move(input_receiver),
        .events = std::move(event_sender),
        .last_send = sent_at,
        .close_deadline = std::nullopt,
        .writer = std::move(link.writer),
        .in_flight = std::move(in_flight),
        .journal = journal,
        .transport = std::move(*prepared),
        .settings = settings,
        .journal_adopted = std::make_shared<std::atomic<bool>>(journal_use == JournalUse::Now),
    };
    // Taken before `state` is moved into the thread; handle and session must look at the same
    // flag.
    auto adopted = state.journal_adopted;
    auto session = start_thread([state = std::move(state)]() mutable {
        try {
            run_browser_session(std::move(state));
        } catch (...) {
            // Swallowed: the handle's stop still joins the thread.
        }
    });
    if (!session) {
        transport_shutdown(link.transport);  // the reader ends with the link
        return fail(session.error());
    }
    // The handle keeps the original transport while the session thread owns the clone, so either
    // can shut the link down without sharing an object.
    BrowserSession handle(std::move(input_sender), std::move(event_receiver), std::move(journal),
                          std::move(link.transport), std::move(*session));
    handle.journal_adopted = std::move(adopted);
    return handle;
}

// `exchange` lets only the first call through, and a session started with `JournalUse::Now`
// already holds true. The flag is set before the wake-up, so the pass that follows `NewEntry` sees
// it.
void adopt_browser_session(BrowserSession& session) {
    if (!session.journal_adopted || session.journal_adopted->exchange(true)) return;
    post(session, session_command::NewEntry{});  // wakes the session to settle and push the journal
}

Result<std::uint64_t> record_put(BrowserSession& session, std::uint32_t item_id, std::uint8_t item_class,
                                 std::string_view name, ByteView payload) {
    // The lambda limits the lock to the append. The command is posted after the unlock, when the
    // entry is already there for the session to find.
    Result<std::uint64_t> sequence = [&] {
        std::lock_guard lock(session.journal->mutex);
        return journal_append(session.journal->journal, false, item_id, item_class, name, payload);
    }();
    if (sequence) post(session, session_command::NewEntry{});
    return sequence;
}

Result<std::uint64_t> record_delete(BrowserSession& session, std::uint32_t item_id) {
    Result<std::uint64_t> sequence = [&] {
        std::lock_guard lock(session.journal->mutex);
        // A delete is identified by its item id alone, so class, name and payload stay empty.
        return journal_append(session.journal->journal, true, item_id, 0, {}, {});
    }();
    if (sequence) post(session, session_command::NewEntry{});
    return sequence;
}

std::uint32_t request_item(BrowserSession& session, std::uint32_t item_id) {
    auto id = take_request_id(session);
    post(session, session_command::GetItem{id, item_id});
    return id;
}

// The range is not checked here. The session refuses a zero, too long or overflowing one with
// `RequestFailed` under the returned id.
std::uint32_t request_range(BrowserSession& session, std::uint32_t item_id, std::uint64_t offset,
                            std::uint32_t length) {
    auto id = take_request_id(session);
    post(session, session_command::ReadRange{offset, id, item_id, length});
    return id;
}

std::uint32_t request_step_up(BrowserSession& session, std::string_view host) {
    auto id = take_request_id(session);
    // The host is copied because the command outlives the caller's view.
    post(session, session_command::StepUp{std::string(host), id});
    return id;
}

std::uint32_t request_passkey(BrowserSession& session, PasskeyRequestRecord record) {
    auto id = take_request_id(session);
    post(session, session_command::Passkey{std::move(record), id});
    return id;
}

void post_deliver_egg(BrowserSession& session, Bytes egg, std::uint64_t egg_id) {
    post(session, session_command::DeliverEgg{std::move(egg), egg_id});
}

void close_when_done(BrowserSession& session) { post(session, session_command::CloseWhenDone{}); }

// Taken by value, so the caller gives its handle up; the destructor that follows finds the thread
// no longer joinable and does nothing.
void stop_browser_session(BrowserSession session) { stop_and_join(session); }

std::optional<SessionEvent> take_session_event(BrowserSession& session) {
    auto event = session.events.try_recv();
    // An empty queue and a closed channel both give no event.
    if (!event) return std::nullopt;
    return std::move(*event);
}

void emit_session_event(const Sender<SessionEvent>& events, SessionEvent event) { (void)events.send(std::move(event)); }

}  // namespace orva::core
