/*
 * Runs one computer's session on the phone side, from its Hello to the closing of the link. A
 * reader thread decodes incoming messages into one inbox, which also carries item changes made by
 * other sessions and the owner's End; the session thread takes them out one at a time and alone
 * writes to the link. Before serving, it passes the Hello, the lockout check, the owner's approval
 * and the attaching of the browser, in that order. After that it alternates between one inbox
 * entry and one piece of output, so a long item transfer does not keep it from hearing the
 * computer. The Wallet is shared with other sessions, so it is touched only under `wallet_mutex`,
 * which is released before anything is sent.
 */
#include "phone/host_session.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/threads.hpp"
#include "phone/change_commit.hpp"
#include "phone/egg_hatching.hpp"
#include "phone/item_scope.hpp"
#include "link/journal.hpp"
#include "link/messages.hpp"
#include "phone/passkey_answers.hpp"
#include "phone/passkeys.hpp"
#include "phone/phone_items.hpp"
#include "link/streams.hpp"

namespace orva::core {

namespace {

using Clock = std::chrono::steady_clock;

// Owner answers arrive on channels of their own, which a wait on the inbox does not notice. While
// a question is open the loop therefore wakes at least this often to look for them.
constexpr std::chrono::milliseconds kQuestionPoll{50};
// How long the reader sleeps between looks at the in-flight count while it is held at its limit.
constexpr std::chrono::milliseconds kReaderPause{1};

/// What an incoming stream will become once its bytes are in: a journal entry or an egg.
struct IncomingStream {
    // Decides which finisher gets the bytes. For an egg only `stream_id` is filled in as well,
    // because its acknowledgement names the stream and not a journal sequence.
    bool egg = false;
    std::uint32_t stream_id = 0;
    std::uint64_t sequence = 0;
    bool is_delete = false;
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
    SecretString name;
};

// Bytes on their way to the computer. `position` is the index of the next byte to send, and the
// object exists only while bytes remain, so an item without data never becomes one.
struct OutgoingStream {
    SecretBytes bytes;
    std::size_t position = 0;
    std::uint32_t stream_id = 0;
};

// A request that passed the checks of `take_request` and waits its turn. With `range` false the
// whole item is meant, and `offset` and `length` stay 0.
struct QueuedRequest {
    bool range = false;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// A passkey question the owner has not answered yet. `positions` are the places in the passkey
// list that matched when the question was asked; it stays empty for a create request.
struct PendingPasskey {
    PasskeyRequestRecord request;
    std::vector<std::size_t> positions;
};

/// The computer said Bye.
struct Stop {};

// The state of one session. The reader thread shares just `in_flight`, `reader_ended` and the
// sending end of the inbox; the other fields belong to the session thread and carry no lock.
struct HostSession {
    HostSession(ConnectionInfo& info_in, SessionHooks hooks_in, Receiver<HostInput> inbox_in, LinkWriter writer_in)
        : info(info_in),
          context(info_in.context),
          hooks(std::move(hooks_in)),
          inbox(std::move(inbox_in)),
          writer(std::move(writer_in)) {}

    ConnectionInfo& info;
    HostContext& context;
    SessionHooks hooks;
    // Optional so that the receiving end can be destroyed before the reader is joined.
    std::optional<Receiver<HostInput>> inbox;
    LinkWriter writer;
    // Plaintext bytes the reader has put into the inbox and the session has not yet taken out. The
    // reader adds and the session subtracts the same size, so taking out a ReaderItem without
    // subtracting would slowly choke the reader.
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    /// Set when the reader has stopped: nothing more will come from the computer.
    std::shared_ptr<std::atomic<bool>> reader_ended = std::make_shared<std::atomic<bool>>(false);

    std::deque<std::pair<std::uint32_t, ItemClass>> push_queue;
    // Items to push again after the initial push. An id stands here at most once.
    std::deque<std::uint32_t> changed;
    std::deque<QueuedRequest> requests;
    // Kept apart from `push_stream` so that an answer can overtake a half-sent push; the push then
    // goes on from its own position.
    std::optional<OutgoingStream> request_stream;
    std::optional<OutgoingStream> push_stream;
    SessionSummary summary;
    Clock::time_point timing_start{};
    Clock::time_point last_send{};
    // Set only for a guest session, so its presence also serves as the test for being one.
    std::optional<Clock::time_point> guest_deadline;
    // Items this computer has been sent, shown in a listing, or has written itself. An ItemGone
    // goes out only for an id found here.
    std::set<std::uint32_t> known;
    StreamTable<IncomingStream> incoming = new_stream_table<IncomingStream>(kPhoneStreamBudget);
    std::set<std::uint32_t> pending_stepups;
    std::map<std::uint32_t, PendingPasskey> pending_passkeys;
    std::uint64_t subscriber = 0;
    DeviceId browser{};
    std::uint64_t pings = 0;
    PublicKey32 link_key{};
    // Last stream number handed out. It is raised before use, so the first stream is 1, and items
    // and ranges draw from the same count.
    std::uint32_t next_stream = 0;
    // Class of the last item taken from `push_queue`; empty until the first one, so no ClassDone
    // precedes it.
    std::optional<ItemClass> current_class;
    bool initial_push_done = false;
    // Makes the cleanup in `serve_computer_session` remove the browser from the Wallet: set for a
    // guest and when the owner ends the session.
    bool forget_browser = false;
    bool remote = true;
    /// Set once a Bye went out: a session ends with exactly one.
    bool bye_sent = false;
    SessionScope scope;
};

// Stamps `last_send`, from which the keep-alive is reckoned. Code that writes to the link without
// this function has to stamp it itself, as `send_next_chunk` does.
Status send(HostSession& session, const WireMessage& message) {
    session.last_send = Clock::now();
    return send_message(session.writer, message);
}

Status send_error_report(HostSession& session, std::uint8_t subject, std::uint64_t id, std::uint8_t code, bool fatal) {
    return send(session, ErrorReport{subject, id, code, fatal});
}

// Milliseconds since the HelloPhone went out, held within 32 bits: a span beyond 4294967295 ms,
// about 49.7 days, stays at that value instead of wrapping to a small one.
std::uint32_t elapsed_ms(const HostSession& session) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - session.timing_start).count();
    if (ms < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFF'FFFF));
}

// Also takes the two timings of the summary: `p0` at the first class finished, `p1` at the first
// one other than class 0. With nothing to push, the closing 255 is the first of both kinds and
// fills both.
Status send_class_done(HostSession& session, ItemClass item_class) {
    ORVA_TRY(send(session, ClassDone{item_class}));
    std::uint32_t ms = elapsed_ms(session);
    if (!session.summary.p0) session.summary.p0 = ms;
    if (item_class != 0 && !session.summary.p1) session.summary.p1 = ms;
    return {};
}

// Says nothing about an item the computer never heard of, such as one created and deleted before
// its turn in the queue came. Erasing the id also keeps a second ItemGone from following.
Status send_item_gone(HostSession& session, std::uint32_t item_id) {
    if (session.known.erase(item_id) == 0) return {};
    return send(session, ItemGone{item_id});
}

/// Answers a GetItem (request id not 0) or pushes an item of a class below 5 (request id 0).
Result<std::optional<OutgoingStream>> send_item_stream(HostSession& session, std::uint32_t request_id,
                                                       std::uint32_t item_id) {
    std::optional<VaultItem> item;
    {
        // The item is looked up afresh here, since it may have been deleted or have left the scope
        // after it was queued. The lock covers only the read, so a slow link does not hold up
        // other sessions.
        std::lock_guard lock(session.context.wallet_mutex);
        if (read_item_meta_in_scope(session.context.wallet, session.scope, item_id)) {
            item = ORVA_TRY(vault_read(session.context.wallet, session.context.key, item_id));
        }
    }
    if (!item) {
        // A request must get an answer under its own id, while a push has no one waiting and only
        // takes back what the computer already knows. Neither case ends the session.
        if (request_id != 0) {
            ORVA_TRY(send_error_report(session, error_report::kSubjectRequest, request_id, error_report::kNotVisible,
                                       false));
        } else {
            ORVA_TRY(send_item_gone(session, item_id));
        }
        return std::nullopt;
    }
    std::uint32_t stream_id = ++session.next_stream;
    ORVA_TRY(send(session, ItemStart{stream_id, request_id, item_id, item->item_class,
                                     static_cast<std::uint32_t>(item->data.size()), SecretString(item->name)}));
    session.known.insert(item_id);
    // The ItemStart has already announced size 0, so the item is complete and there is no chunk to
    // send.
    if (item->data.empty()) return std::nullopt;
    return OutgoingStream{std::move(item->data), 0, stream_id};
}

// Items of classes below 5 are sent with their bytes; from class 5 up only id, class, size and
// name go out, and the computer has to ask for the content. The summary counts the attempt even if
// the item turns out to be gone.
Status push_item(HostSession& session, std::uint32_t item_id) {
    ++session.summary.pushed;
    std::optional<ItemMeta> meta;
    {
        // This lock has to end before `send_item_stream` is called, because that function takes
        // the same mutex itself.
        std::lock_guard lock(session.context.wallet_mutex);
        meta = read_item_meta_in_scope(session.context.wallet, session.scope, item_id);
    }
    if (!meta) return send_item_gone(session, item_id);
    if (meta->item_class < 5) {
        session.push_stream = ORVA_TRY(send_item_stream(session, 0, item_id));
        return {};
    }
    // A listing counts as knowing the item, so its later removal is announced too.
    session.known.insert(item_id);
    return send(session, ItemListed{item_id, meta->item_class, meta->size, SecretString(meta->name)});
}

/// Sends the stream's next chunk; drops the stream once its last byte is out.
Status send_next_chunk(HostSession& session, std::optional<OutgoingStream>& stream) {
    session.last_send = Clock::now();
    stream->position = ORVA_TRY(send_stream_chunk(session.writer, stream->stream_id, stream->bytes, stream->position));
    if (stream->position >= stream->bytes.size()) stream.reset();  // the bytes wipe themselves
    return {};
}

// Checks the range a second time, because the item may have changed while the request was queued.
// A range at offset 90 of length 20 that fitted a 200-byte item ends at 110 and is refused once
// the item has only 100 bytes.
Status serve_range(HostSession& session, const QueuedRequest& request) {
    std::optional<SecretBytes> bytes;
    {
        std::lock_guard lock(session.context.wallet_mutex);
        auto meta = read_item_meta_in_scope(session.context.wallet, session.scope, request.item_id);
        // The sum relies on `take_request` having bounded the length and checked the offset
        // against the size; requests must not reach this line by another way.
        if (meta && request.offset + request.length <= meta->size) {
            bytes = ORVA_TRY(vault_read_range(session.context.wallet, session.context.key, request.item_id,
                                              request.offset, request.length));
        }
    }
    // An item that has vanished and one that has become too short get the same answer here.
    if (!bytes) {
        return send_error_report(session, error_report::kSubjectRequest, request.request_id, error_report::kBadRange,
                                 false);
    }
    std::uint32_t stream_id = ++session.next_stream;
    ORVA_TRY(send(session, RangeStart{stream_id, request.request_id, request.item_id, request.offset, request.length}));
    session.request_stream = OutgoingStream{std::move(*bytes), 0, stream_id};
    return {};
}

/// Sends at most one piece of outgoing work: answers first, then the push, then changed items.
Status pump_session_output(HostSession& session) {
    // A started answer is finished before the next request is taken, since there is room for only
    // one request stream. Each call sends a single chunk, which lets the main loop look at the
    // inbox in between.
    if (session.request_stream) return send_next_chunk(session, session.request_stream);
    if (!session.requests.empty()) {
        QueuedRequest request = session.requests.front();
        session.requests.pop_front();
        ++session.summary.served;
        if (request.range) return serve_range(session, request);
        session.request_stream = ORVA_TRY(send_item_stream(session, request.request_id, request.item_id));
        return {};
    }
    // A push in progress must run out before the queue is touched: the next entry could replace
    // the stream, or announce its class as done while bytes are still owed.
    if (session.push_stream) return send_next_chunk(session, session.push_stream);
    if (!session.push_queue.empty()) {
        auto [item_id, item_class] = session.push_queue.front();
        session.push_queue.pop_front();
        // The class is closed when the first item of another class comes up. For queued classes 0,
        // 0, 1 the ClassDone for 0 goes out just before the third item. This needs the queue to
        // hold each class in one run.
        if (session.current_class && *session.current_class != item_class) {
            ORVA_TRY(send_class_done(session, *session.current_class));
        }
        session.current_class = item_class;
        return push_item(session, item_id);
    }
    // Reached once the queue is empty and the last item's bytes are out. The class still open is
    // closed, then 255 marks the end of the whole push; an empty queue gives the 255 alone.
    if (!session.initial_push_done) {
        if (session.current_class) ORVA_TRY(send_class_done(session, *session.current_class));
        ORVA_TRY(send_class_done(session, 255));
        session.initial_push_done = true;
        return {};
    }
    // Changed items wait until the initial push is done. `push_item` reads the item's present
    // state, so a deleted one becomes an ItemGone here.
    if (!session.changed.empty()) {
        std::uint32_t item_id = session.changed.front();
        session.changed.pop_front();
        return push_item(session, item_id);
    }
    return {};
}

// Checks a request on arrival and queues it. Too many at once ends the session, whereas an
// invisible item, an oversized one or a bad range is answered with a report that is not fatal.
Status take_request(HostSession& session, QueuedRequest request) {
    // The answer being streamed has already left the queue but still counts as outstanding.
    if (session.requests.size() + (session.request_stream ? 1 : 0) >= kMaxOutstandingRequests) {
        return fail(CoreError::rejected("too many requests"));
    }
    std::optional<ItemMeta> meta;
    {
        std::lock_guard lock(session.context.wallet_mutex);
        meta = read_item_meta_in_scope(session.context.wallet, session.scope, request.item_id);
    }
    if (!meta) {
        return send_error_report(session, error_report::kSubjectRequest, request.request_id, error_report::kNotVisible,
                                 false);
    }
    if (!request.range) {
        // An item above this size cannot be fetched whole; the computer can still read it through
        // range requests.
        if (meta->size > kMaxJournalPayloadBytes) {
            return send_error_report(session, error_report::kSubjectRequest, request.request_id,
                                     error_report::kTooLargeWhole, false);
        }
    } else if (request.length == 0 || request.length > kMaxRangeBytes || request.offset > meta->size ||
               request.length > meta->size - request.offset) {
        return send_error_report(session, error_report::kSubjectRequest, request.request_id, error_report::kBadRange,
                                 false);
    }
    session.requests.push_back(request);
    return {};
}

// The computer made this change itself, so it is not sent back; only the record of what it knows
// is brought up to date before the other sessions are told.
void note_applied(HostSession& session, bool is_delete, std::uint32_t item_id) {
    if (is_delete) {
        session.known.erase(item_id);
    } else {
        session.known.insert(item_id);
    }
    broadcast_item_changed(session.context, session.subscriber, item_id);
}

// Commits a completed change and acknowledges it. Any result other than applied or already applied
// is reported as fatal and ends the session, so no later entry is taken after one that failed.
Status finish_journal_entry(HostSession& session, IncomingStream description, SecretBytes bytes) {
    JournalEntry entry{std::move(description.name), std::move(bytes),      description.sequence,
                       description.item_id,         description.is_delete, description.item_class};
    Result<CommitResult> result;
    {
        // Both the check of the sequence and the change itself happen inside `commit_change`,
        // under one hold of the lock.
        std::lock_guard lock(session.context.wallet_mutex);
        result = commit_change(session.context.wallet, session.context.key, session.scope, session.browser, entry,
                               false);
    }
    std::uint64_t sequence = entry.sequence;
    if (!result) {
        (void)send_error_report(session, error_report::kSubjectJournal, sequence, error_report::kNotApplied, true);
        // The commit's own error is returned even if the report before it could not be sent.
        return fail(result.error());
    }
    switch (result->status) {
        case CommitStatus::Applied:
            ++session.summary.applied;
            // Other sessions hear of the change only here. A repeated entry skips this and gets
            // just its acknowledgement, so a computer that missed the first one can go on without
            // the change being counted or announced twice.
            note_applied(session, entry.is_delete, result->item_id);
            [[fallthrough]];
        case CommitStatus::AlreadyApplied: return send(session, EntryAck{sequence, result->item_id});
        case CommitStatus::SequenceGap:
            ORVA_TRY(send_error_report(session, error_report::kSubjectJournal, sequence, error_report::kSequenceGap,
                                       true));
            return fail(CoreError::rejected("journal sequence gap"));
        case CommitStatus::UnknownBrowser:
            ORVA_TRY(send_error_report(session, error_report::kSubjectJournal, sequence, error_report::kNotApplied,
                                       true));
            return fail(CoreError::rejected("this browser is no longer known to the phone"));
        case CommitStatus::OutOfScope:
            ORVA_TRY(send_error_report(session, error_report::kSubjectJournal, sequence, error_report::kGuestNotAllowed,
                                       true));
            return fail(CoreError::rejected("change outside the guest session's scope"));
    }
    return {};
}

// A guest's egg is refused only once its bytes are in, and the session goes on. Otherwise the
// hatching status goes back as it is; only an error from `hatch_egg` itself ends the session.
Status finish_egg(HostSession& session, std::uint32_t stream_id, SecretBytes bytes) {
    if (session.guest_deadline) return send(session, CrumbAck{stream_id, kCrumbRefused, 0});
    Result<HatchResult> result;
    {
        std::lock_guard lock(session.context.wallet_mutex);
        result = hatch_egg(session.context.wallet, session.context.key, session.scope, bytes, unix_time_now());
    }
    auto hatched = ORVA_TRY(std::move(result));
    if (hatched.status == kCrumbApplied) {
        ++session.summary.crumbs;
        broadcast_item_changed(session.context, session.subscriber, hatched.item_id);
    }
    return send(session, CrumbAck{stream_id, hatched.status, hatched.item_id});
}

Status finish_incoming(HostSession& session, FinishedStream<IncomingStream> finished) {
    if (finished.description.egg) {
        return finish_egg(session, finished.description.stream_id, std::move(finished.bytes));
    }
    return finish_journal_entry(session, std::move(finished.description), std::move(finished.bytes));
}

// Shared by the opening of a stream and the arrival of data, since either may yield a finished
// stream. A delete has size 0, so no data needs to follow its opening.
Status after_open(HostSession& session, Result<std::optional<FinishedStream<IncomingStream>>> opened) {
    auto finished = ORVA_TRY(std::move(opened));
    if (finished) return finish_incoming(session, std::move(*finished));
    return {};
}

Status take_journal_push(HostSession& session, const JournalPush& push) {
    // A delete carries no bytes and must name an item. Item id 0 is refused only for deletes.
    if (push.is_delete && (push.size != 0 || push.item_id == 0)) return fail(CoreError::format());
    bool in_scope;
    {
        // Checking the scope before the stream is opened means no bytes are collected for a change
        // that is not allowed. `commit_change` is given the scope again, as the Wallet may change
        // while the bytes come in.
        std::lock_guard lock(session.context.wallet_mutex);
        in_scope = change_in_scope(session.context.wallet, session.scope, push.is_delete, push.item_id, push.item_class,
                                   push.name.view());
    }
    if (!in_scope) {
        ORVA_TRY(send_error_report(session, error_report::kSubjectJournal, push.sequence,
                                   error_report::kGuestNotAllowed, true));
        return fail(CoreError::rejected("change outside the guest session's scope"));
    }
    IncomingStream description{false,        push.stream_id,  push.sequence, push.is_delete,
                               push.item_id, push.item_class, push.name};
    return after_open(session, stream_open(session.incoming, push.stream_id, push.size, std::move(description)));
}

Status send_passkey_answer(HostSession& session, std::uint32_t request_id, const PasskeyResponseRecord& response) {
    auto record = ORVA_TRY(encode_passkey_response(response));
    return send(session, PasskeyAnswer{request_id, SecretBytes(record.begin(), record.end())});
}

Status take_stepup_request(HostSession& session, const StepUpRequest& request) {
    // The order of the tests matters: the insertion comes last, so a request refused for want of a
    // requester or of room leaves no id behind. It also catches an id that is already pending,
    // which is answered with a no.
    if (!session.hooks.stepup_requester || session.pending_stepups.size() >= kMaxPendingStepUps ||
        !session.pending_stepups.insert(request.request_id).second) {
        return send(session, StepUpAnswer{request.request_id, false});
    }
    session.hooks.stepup_requester(request.request_id, request.host);
    return {};
}

// Checks a passkey request and puts it to the owner as a prompt. The answer is sent later by
// `complete_passkey_requests`; refusals go out at once and leave the session running.
Status take_passkey_request(HostSession& session, const PasskeyRequest& message) {
    auto request = decode_passkey_request(message.record);
    if (!request) {
        // The record could not be read, so its kind is unknown and the create kind merely fills
        // the field.
        return send_passkey_answer(session, message.request_id,
                                   failed_passkey_response(passkey_status::kBadRequest, passkey_kind::kCreate));
    }
    auto refuse = [&](std::uint8_t status) {
        return send_passkey_answer(session, message.request_id, failed_passkey_response(status, request->kind));
    };
    if (session.guest_deadline) return refuse(passkey_status::kRefused);
    if (!session.hooks.passkey_requester || session.pending_passkeys.size() >= kMaxPendingPasskeys ||
        session.pending_passkeys.contains(message.request_id)) {
        return refuse(passkey_status::kRefused);
    }
    Result<std::pair<PasskeyList, std::uint32_t>> list;
    {
        // The list is copied out under the lock, and matching and prompting work on that copy.
        std::lock_guard lock(session.context.wallet_mutex);
        list = read_passkey_list(session.context.wallet, session.context.key);
    }
    if (!list) return refuse(passkey_status::kBadRequest);
    // From here on `request` has been moved from. `refuse` reads its kind, so the refusal further
    // down builds its response directly instead.
    PendingPasskey pending{std::move(*request), {}};
    std::string prompt;
    if (pending.request.kind == passkey_kind::kCreate) {
        prompt = passkey_create_prompt(pending.request.rp_id, pending.request.user_name);
    } else {
        // The prompt's account names are gathered from these same positions, and the positions are
        // kept because the owner's choice is later resolved together with them.
        pending.positions = matching_passkeys(list->first, pending.request.rp_id, pending.request.credential_ids);
        if (pending.positions.empty()) {
            return send_passkey_answer(session, message.request_id,
                                       failed_passkey_response(passkey_status::kNoPasskey, passkey_kind::kGet));
        }
        auto names = collect_account_names(list->first, pending.positions);
        prompt = passkey_get_prompt(pending.request.rp_id, names);
    }
    // An answer whose id has no entry here is dropped, so the entry has to exist for the owner's
    // choice to have any effect.
    session.pending_passkeys.emplace(message.request_id, std::move(pending));
    session.hooks.passkey_requester(message.request_id, prompt);
    return {};
}

/// Acts on one message of the computer; gives `Stop` after its Bye.
Result<std::optional<Stop>> handle_computer_message(HostSession& session, WireMessage message) {
    // Turns a plain success into "carry on" and passes an error through, so that only the Bye
    // branch can yield Stop.
    auto done = [](Status status) -> Result<std::optional<Stop>> {
        ORVA_TRY(status);
        return std::nullopt;
    };
    if (auto* data = std::get_if<StreamData>(&message)) {
        return done(after_open(session, stream_data(session.incoming, data->stream_id, data->data)));
    }
    if (auto* get = std::get_if<GetItem>(&message)) {
        return done(take_request(session, QueuedRequest{false, get->request_id, get->item_id, 0, 0}));
    }
    if (auto* range = std::get_if<RangeRequest>(&message)) {
        return done(take_request(session,
                                 QueuedRequest{true, range->request_id, range->item_id, range->offset, range->length}));
    }
    if (auto* push = std::get_if<JournalPush>(&message)) return done(take_journal_push(session, *push));
    if (auto* crumb = std::get_if<CrumbPush>(&message)) {
        IncomingStream description{true, crumb->stream_id, 0, false, 0, 0, {}};
        return done(after_open(session,
                               stream_open(session.incoming, crumb->stream_id, crumb->size, std::move(description))));
    }
    if (auto* report = std::get_if<ErrorReport>(&message)) {
        if (report->fatal) return fail(CoreError::rejected("browser reported a fatal error"));
        return std::nullopt;
    }
    if (auto* ping = std::get_if<Ping>(&message)) return done(send(session, Pong{ping->counter}));
    if (std::holds_alternative<Pong>(message)) return std::nullopt;
    if (std::holds_alternative<Bye>(message)) {
        // Set before the send, so the cleanup adds no second Bye even if this one fails.
        session.bye_sent = true;
        ORVA_TRY(send(session, Bye{bye::kNormal}));
        return Stop{};
    }
    if (auto* stepup = std::get_if<StepUpRequest>(&message)) return done(take_stepup_request(session, *stepup));
    if (auto* passkey = std::get_if<PasskeyRequest>(&message)) return done(take_passkey_request(session, *passkey));
    // A second Hello ends up here as well: it is valid only as the first message.
    return fail(CoreError::rejected("unexpected message"));
}

// Takes what is there without waiting. Erasing the id before sending gives each request one answer
// at most, and answers to unknown ids are skipped.
Status send_stepup_answers(HostSession& session) {
    if (!session.hooks.stepup_answers) return {};
    while (auto answer = session.hooks.stepup_answers->try_recv()) {
        if (session.pending_stepups.erase(answer->request_id) == 0) continue;
        ORVA_TRY(send(session, StepUpAnswer{answer->request_id, answer->allow}));
    }
    return {};
}

// Carries out the owner's choices that have come in. The entry is taken out of the map first, so a
// second answer to the same question finds nothing and cannot use the passkey again.
Status complete_passkey_requests(HostSession& session) {
    if (!session.hooks.passkey_answers) return {};
    while (auto answer = session.hooks.passkey_answers->try_recv()) {
        auto found = session.pending_passkeys.find(answer->request_id);
        if (found == session.pending_passkeys.end()) continue;
        PendingPasskey pending = std::move(found->second);
        session.pending_passkeys.erase(found);
        PasskeyOutcome outcome;
        {
            std::lock_guard lock(session.context.wallet_mutex);
            outcome = complete_passkey_choice(session.context.wallet, session.context.key, pending.request,
                                              pending.positions, answer->account, unix_time_now());
        }
        // The broadcast comes after the Wallet lock is released.
        if (outcome.changed_item) {
            broadcast_item_changed(session.context, session.subscriber, *outcome.changed_item);
        }
        ORVA_TRY(send_passkey_answer(session, answer->request_id, outcome.response));
    }
    return {};
}

/// Asks the owner (the pipe is admitted at once) and writes the visit's outcome. None when the
/// computer left before the owner answered: the question was withdrawn and nothing is recorded.
std::optional<ApprovalAnswer> ask_owner_approval(HostSession& session, std::string_view code, bool strict,
                                                 bool trusted) {
    ServiceShared& shared = session.info.shared;
    auto set_outcome = [&](SessionOutcome outcome) {
        std::lock_guard lock(session.info.outcome.mutex);
        session.info.outcome.value = std::pair{outcome, session.link_key};
    };
    // The local pipe needs no question: it counts as allowed once, so it is neither a guest nor
    // newly trusted.
    if (session.info.local) {
        set_outcome(SessionOutcome::Phone);
        shared.active_sessions.fetch_add(1);
        shared.events.push(serving_local_event());
        return ApprovalAnswer::Once;
    }
    std::string fingerprint = link_fingerprint(session.link_key);
    ApprovalQuestion question{code, trusted, fingerprint, strict, session.info.scanned};
    auto asked = session.context.approvals.ask(shared.events, question, session.context.timers.approval_wait,
                                               shared.stop, session.reader_ended.get());
    if (!asked) return std::nullopt;
    ApprovalAnswer answer = *asked;
    // Written before the denial returns, so that a refused visit has its outcome recorded too.
    set_outcome(outcome_for_answer(answer));
    if (answer == ApprovalAnswer::Deny) return answer;
    // Only the service's in-memory list is changed here. The Wallet learns of the trust later,
    // when `run_session` passes it to `attach_browser`.
    if (answer == ApprovalAnswer::Trust) {
        std::lock_guard lock(shared.trusted_mutex);
        add_trusted_entry(shared.trusted, fingerprint, session.link_key);
        shared.events.push(trusted_event(trusted_names(shared.trusted)));
    }
    shared.active_sessions.fetch_add(1);
    shared.events.push(serving_event(fingerprint, answer == ApprovalAnswer::Guest));
    return answer;
}

/// What ended the reader, taken from the inbox once the reader has stopped: `Io` when the link
/// simply ended.
CoreError reader_error(HostSession& session) {
    // The reader raises `reader_ended` only after its last send, so emptying the inbox without
    // waiting is enough to find its error. Good messages met on the way are dropped, since the
    // session is over.
    while (auto input = session.inbox->try_recv()) {
        auto* read = std::get_if<ReaderItem>(&*input);
        if (!read) continue;
        session.in_flight->fetch_sub(read->size);
        if (!read->message) return read->message.error();
    }
    return CoreError::io(kPipeClosed);
}

Status send_bye(HostSession& session, std::uint8_t reason) {
    session.bye_sent = true;
    return send(session, Bye{reason});
}

// Gives a summary only after the computer's own Bye. Any other end, including the owner's End and
// the guest's time running out, comes back as an error.
Result<SessionSummary> run_session(HostSession& session, Link& link) {
    HostContext& context = session.context;
    const HostTimers& timers = context.timers;

    // Changes made by other sessions before the Hello do not matter: the push is built from the
    // index after admission. The owner's End does end the wait.
    auto hello_deadline = session.info.hello_deadline.value_or(Clock::now() + timers.hello_wait);
    std::optional<HostInput> first;
    while (!first) {
        auto input = ORVA_TRY(session.inbox->recv_until(hello_deadline));  // no Hello in time, or no reader
        auto* control = std::get_if<SessionControl>(&input);
        if (control && std::holds_alternative<session_control::ItemChanged>(*control)) continue;
        first = std::move(input);
    }
    auto* read = std::get_if<ReaderItem>(&*first);
    // What is left here is the owner's End. It is returned as an Io error, for which the cleanup
    // sends no Bye.
    if (!read) return fail(CoreError::io());
    session.in_flight->fetch_sub(read->size);
    ORVA_TRY(read->message);
    auto* hello = std::get_if<HelloComputer>(&*read->message);
    if (!hello) return fail(CoreError::rejected("expected hello"));
    HelloComputer computer = *hello;

    bool trusted;
    {
        // The lock must not reach as far as the question to the owner, which can stay open for
        // long and would block the other sessions.
        std::lock_guard lock(context.wallet_mutex);
        auto state = ORVA_TRY(load_host_state(context.wallet, context.key));
        trusted = is_trusted_computer(state, session.link_key);
    }
    // The lockout touches neither the local pipe nor a computer that is already trusted, so these
    // can still connect while new ones are turned away without the owner being asked.
    if (session.remote && !trusted) {
        bool locked;
        {
            std::lock_guard lock(context.lockout_mutex);
            locked = context.lockout.is_locked_out(Clock::now());
        }
        if (locked) {
            ORVA_TRY(send_bye(session, bye::kLockedOut));
            return fail(CoreError::rejected("too many attempts; new computers are refused for now"));
        }
    }

    std::string_view code = computer.long_code ? link.long_code : link.short_code;
    auto asked = ask_owner_approval(session, code, computer.strict, trusted);
    if (!asked) return fail(reader_error(session));  // no denial is counted
    ApprovalAnswer answer = *asked;
    {
        std::lock_guard lock(context.lockout_mutex);
        // `trusted` still has its value from before this answer. It is raised only further down,
        // so the lockout can tell a known computer from one trusted just now.
        context.lockout.note_answer(answer, trusted, Clock::now());
    }
    if (answer == ApprovalAnswer::Deny) {
        ORVA_TRY(send_bye(session, bye::kNotApproved));
        return fail(CoreError::rejected("denied by owner"));
    }
    // The guest's time starts at the approval, so the first push already uses some of it.
    if (answer == ApprovalAnswer::Guest) {
        session.guest_deadline = Clock::now() + timers.guest_length;
        session.forget_browser = true;
    }
    if (answer == ApprovalAnswer::Trust) trusted = true;

    std::uint64_t last_sequence;
    {
        std::lock_guard lock(context.wallet_mutex);
        auto last = attach_browser(context.wallet, context.key, unix_time_now(), trusted, session.link_key,
                                   computer.device_id, computer.device_key, timers.browser_lifetime);
        if (!last) {
            // The Wallet object is shared, so changes left over from a failed attach must not stay
            // in it for the next session to write.
            vault_discard_changes(context.wallet);
            return fail(last.error());
        }
        last_sequence = *last;
    }
    session.browser = computer.device_id;
    session.info.browser = computer.device_id;
    // Replaces the provisional scope now that it is known whether this is a guest. It has to be
    // set before the push list is built, which is filtered by it.
    session.scope = session_scope(session.remote, session.guest_deadline.has_value(), session.link_key);

    ORVA_TRY(send(session,
                  HelloPhone{wallet_x25519_public(context.key), last_sequence, session.guest_deadline.has_value()}));
    // Started after the approval, so the time the owner took to answer is not part of the timings.
    session.timing_start = Clock::now();
    {
        // The session subscribed to changes before this list is made, so a change falls either
        // into the list or into the inbox. At worst an item is sent twice.
        std::lock_guard lock(context.wallet_mutex);
        auto pairs = filter_ids_in_scope(context.wallet, session.scope, vault_item_ids(context.wallet));
        session.push_queue.assign(pairs.begin(), pairs.end());
    }

    for (;;) {
        ORVA_TRY(send_stepup_answers(session));
        ORVA_TRY(complete_passkey_requests(session));
        // With output waiting the inbox is only polled; without any, the thread may sleep in it
        // until something arrives or the wait runs out.
        bool work = session.request_stream || session.push_stream || !session.requests.empty() ||
                    !session.initial_push_done || !session.push_queue.empty() || !session.changed.empty();
        auto now = Clock::now();
        Clock::duration wait;
        if (!session.pending_stepups.empty() || !session.pending_passkeys.empty()) {
            wait = kQuestionPoll;
        } else {
            auto since = now - session.last_send;
            // Sleeps just until the next Ping is due: with a keep-alive of 10 s and 4 s since the
            // last send, it waits 6 s.
            wait = since >= timers.keep_alive ? Clock::duration::zero() : Clock::duration(timers.keep_alive) - since;
        }
        if (session.guest_deadline) {
            // Tested on each turn, so a guest who keeps the session busy is cut off as well.
            if (now >= *session.guest_deadline) {
                ORVA_TRY(send_bye(session, bye::kGuestTimeUp));
                return fail(CoreError::rejected("the guest session's time is up"));
            }
            // The deadline is still ahead at this point, so the wait stays positive and the loop
            // wakes in time for it.
            wait = std::min(wait, *session.guest_deadline - now);
        }
        auto item = work ? session.inbox->try_recv() : session.inbox->recv_for(wait);
        if (!item) {
            // Any other error only means that nothing was there or the wait ran out, and the turn
            // goes on to the keep-alive and the output.
            if (is_channel_closed(item.error())) return fail(item.error());
        } else if (auto* control = std::get_if<SessionControl>(&*item)) {
            if (std::holds_alternative<session_control::End>(*control)) {
                session.forget_browser = true;
                ORVA_TRY(send_bye(session, bye::kEndedByOwner));
                return fail(CoreError::rejected("ended on this phone"));
            }
            std::uint32_t id = std::get<session_control::ItemChanged>(*control).item_id;
            // Id 0 names no item. An id already waiting is not added again, because the item is
            // read only when its turn comes: three changes to item 7 during the initial push lead
            // to one push with the latest state.
            if (id != 0 && std::find(session.changed.begin(), session.changed.end(), id) == session.changed.end()) {
                session.changed.push_back(id);
            }
        } else {
            auto& reader_item = std::get<ReaderItem>(*item);
            // Subtracted as soon as the message is taken, before it is acted on, so that an early
            // return cannot leave the count too high.
            session.in_flight->fetch_sub(reader_item.size);
            auto message = ORVA_TRY(std::move(reader_item.message));
            auto stop = ORVA_TRY(handle_computer_message(session, std::move(message)));
            if (stop) return session.summary;
        }
        // The clock is read again because handling the message may itself have sent something,
        // which makes a Ping needless.
        if (Clock::now() - session.last_send >= timers.keep_alive) {
            ORVA_TRY(send(session, Ping{++session.pings}));
        }
        ORVA_TRY(pump_session_output(session));
    }
}

}  // namespace

// Reads, decodes and forwards messages in order until the link fails, a message cannot be decoded,
// the peer stalls or the session is gone. Except in the last case, the reason goes in as the final
// inbox entry. `limit` must not be below the largest plaintext, or that message could never be let
// through.
void host_link_reader(LinkReader reader, const Sender<HostInput>& sender, std::atomic<std::uint64_t>& in_flight,
                      std::uint64_t limit, std::chrono::milliseconds stall) {
    auto forward = [&](Result<WireMessage> message, std::size_t size) {
        return sender.send(HostInput(std::in_place_type<ReaderItem>, ReaderItem{std::move(message), size}));
    };
    for (;;) {
        auto plaintext = link_recv(reader);
        // An error entry has size 0, so the session's subtraction for it changes nothing.
        if (!plaintext) {
            (void)forward(fail(plaintext.error()), 0);
            return;
        }
        std::size_t size = plaintext->size();
        // Wait at the high-water mark while the session works through what is already read; a
        // session that takes nothing for `stall` has a peer that is not reading what it is sent.
        auto progress_at = Clock::now();
        // Only this thread adds to the count, so it can only fall during the wait. With a limit of
        // 100, 90 in flight and a message of 20, the wait lasts until 80 or less; a fall to 85 is
        // progress and restarts the stall clock.
        std::uint64_t lowest = in_flight.load();
        while (in_flight.load() + size > limit) {
            // Once the session has dropped its inbox no one will lower the count any more, so
            // waiting on would be pointless.
            if (!sender.connected()) return;
            auto now = Clock::now();
            std::uint64_t current = in_flight.load();
            if (current < lowest) {
                lowest = current;
                progress_at = now;
            }
            if (now - progress_at >= stall) {
                (void)forward(fail(CoreError::rejected("peer is flooding the link")), 0);
                return;
            }
            std::this_thread::sleep_for(kReaderPause);
        }
        // Added before the message is forwarded. Otherwise the session could subtract first and
        // wrap the unsigned count round to a huge value.
        in_flight.fetch_add(size);
        auto message = decode_message(*plaintext);
        plaintext = SecretBytes();
        // Noted before the message is moved away. A message that cannot be decoded is still
        // forwarded as an error, and then the reading stops.
        bool decoded = message.has_value();
        if (!forward(std::move(message), size) || !decoded) return;
    }
}

// Sets up the channel and the reader, runs the session and takes everything down again in a fixed
// order. It returns only after the reader thread has ended.
Result<SessionSummary> serve_computer_session(Link link, ConnectionInfo& info, SessionHooks hooks) {
    HostContext& context = info.context;
    auto [sender, receiver] = make_channel<HostInput>();
    HostSession session(info, std::move(hooks), std::move(receiver), std::move(link.writer));
    session.link_key = link.peer_static;
    session.remote = !info.local;
    // Provisional, as if for a session that is not a guest's; `run_session` sets the final scope
    // after the approval and before any item is served.
    session.scope = session_scope(session.remote, false, session.link_key);
    if (session.hooks.uses_control_slot) {
        std::lock_guard lock(info.shared.control_mutex);
        // Gives the owner's side a way into the inbox. It is placed before the reader starts, so
        // an End can reach the session even while it waits for the Hello.
        info.shared.control_slot = sender;
    }
    session.subscriber = add_subscriber(context, sender);

    auto reader = start_thread([reader = std::move(link.reader), sender, in_flight = session.in_flight,
                                ended = session.reader_ended, limit = context.timers.reader_limit,
                                stall = context.timers.reader_stall]() mutable {
        host_link_reader(std::move(reader), sender, *in_flight, limit, stall);
        // Must come after the reader has returned: whoever sees the flag may rely on its last
        // entry being in the inbox.
        ended->store(true);
    });
    // Gives up this function's own sender; otherwise the channel could never count as closed while
    // the session runs.
    sender = Sender<HostInput>();
    session.last_send = Clock::now();

    auto result = reader ? run_session(session, link) : Result<SessionSummary>(fail(reader.error()));

    // The subscription and the control slot hold senders to this inbox and are withdrawn before it
    // is destroyed.
    remove_subscriber(context, session.subscriber);
    if (session.hooks.uses_control_slot) {
        std::lock_guard lock(info.shared.control_mutex);
        info.shared.control_slot.reset();
    }
    // Applies to guests and to sessions the owner ended. Clearing `info.browser` as well keeps the
    // connection's record from naming a browser that was just removed.
    if (session.forget_browser) {
        std::lock_guard lock(context.wallet_mutex);
        (void)forget_browser(context.wallet, context.key, session.browser);
        info.browser.reset();
    }
    // An end that gave its own reason (refused, locked out, ended, time up) sends nothing more.
    if (!result && !session.bye_sent && result.error().kind() != CoreError::Kind::Io) {
        (void)send_bye(session, bye::kError);
    }
    // Ends a read the reader may be blocked in. Joining before this could wait for as long as the
    // peer stays silent.
    transport_shutdown(link.transport);
    session.inbox.reset();  // a reader waiting at its high-water mark gives up
    if (reader) reader->join();
    return result;
}

}  // namespace orva::core
