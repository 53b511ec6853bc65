// ctest-labels: threads
#include "computer/browser_session.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/scripted_phone.hpp"
#include "support/session_events.hpp"
#include "base/text.hpp"

using namespace orva::core;
using namespace orva::test;
using namespace std::chrono_literals;
namespace ev = orva::core::session_event;

namespace {

// The same id and key go into `start_browser_session` and into the hello that `computer_hello`
// expects, so a script's first step checks that the session announces exactly what it was started
// with.
const DeviceId kDeviceId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const PublicKey32 kDeviceKey = [] {
    PublicKey32 key;
    key.fill(0xd0);
    return key;
}();
// The fill byte 0x11 matches the `1111` in the expected `Connected` lines, so a change here has to
// be carried into those texts.
const PublicKey32 kWalletKey = [] {
    PublicKey32 key;
    key.fill(0x11);
    return key;
}();
// Upper limit for one event, not for a whole run: each `pull` starts a new wait. A passing run
// normally gets its events much sooner.
constexpr auto kEventWait = 20s;

// Makes contents in which a lost, repeated or swapped piece shows up. The values repeat after 251
// bytes, which does not divide a piece of 16,384: with seed 3 the first byte is 3, while the byte
// at 16,384 is (114,688 + 3) % 251 = 235.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return out;
}

// A session reports its end in one of two forms: `Ended` with a reason, or `LinkLost` with an
// error. `await` and `until_end` both stop on either.
bool is_ending(const SessionEvent& event) {
    return std::holds_alternative<ev::Ended>(event) || std::holds_alternative<ev::LinkLost>(event);
}

struct RunOptions {
    BrowserSessionSettings settings;
    TransportKind over = TransportKind::Pipe;
    bool strict = false;
    bool long_code = false;
    // With `Now` the session may use the journal from the approval on. `OnceAdopted` leaves the
    // journal alone until `adopt_browser_session` is called.
    JournalUse journal_use = JournalUse::Now;
};

/// One session against a scripted phone, and every event it reported so far.
struct SessionRun {
    // Shared with the session, so a test can look at the entries while it runs and after it is
    // gone, and can hand one journal to two runs in turn.
    std::shared_ptr<SharedJournal> journal;
    std::unique_ptr<ScriptedPhone> phone;
    // Stays empty when the handshake or the start failed, which is why tests check it before
    // dereferencing. `finish` empties it too.
    std::optional<BrowserSession> session;
    // Runs parallel to `events`, one text for each event. The exception is the `(no ending)`
    // marker of `until_end`, which is added here alone.
    std::vector<std::string> seen;
    std::vector<SessionEvent> events;

    // Connects the two ends and starts the session. The phone is created first, because
    // `connect_link` needs a peer that answers the handshake. The `ASSERT_` macros cannot be used
    // in a constructor, so a failure is recorded with `ADD_FAILURE` and the constructor returns
    // with `session` empty.
    SessionRun(std::vector<PhoneStep> steps, const RunOptions& options = {},
               std::shared_ptr<SharedJournal> shared = new_shared_journal())
        : journal(std::move(shared)) {
        auto [ours, theirs] = transport_pair(options.over);
        phone = std::make_unique<ScriptedPhone>(std::move(theirs), std::move(steps));
        auto identity = *new_link_identity();
        auto link = connect_link(std::move(ours), identity.private_key);
        if (!link) {
            ADD_FAILURE() << "the handshake failed: " << link.error().debug();
            return;
        }
        // Has to be read before the next statement moves the link into the session.
        EXPECT_EQ(link->peer_static, phone->public_key());
        auto started = start_browser_session(std::move(*link), kDeviceId, kDeviceKey, options.strict, options.long_code,
                                             journal, options.settings, options.journal_use);
        if (!started) {
            ADD_FAILURE() << "the session did not start: " << started.error().debug();
            return;
        }
        session.emplace(std::move(*started));
    }

    /// Takes the next event into `seen`; false when none came in time.
    bool pull(std::chrono::milliseconds wait = kEventWait) {
        if (!session) return false;
        auto event = session->events.recv_for(wait);
        if (!event) return false;
        // The text is taken before the event is moved away on the next line.
        seen.push_back(describe(*event));
        events.push_back(std::move(*event));
        return true;
    }

    /// Takes events until one is `text`; false when it never comes.
    bool await(const std::string& text) {
        // Compares only the latest event. A text that is already the last one seen succeeds at
        // once, while one that has been followed by another event is no longer found. An ending
        // other than `text` stops the search, since nothing can follow it.
        while (seen.empty() || seen.back() != text) {
            if (!seen.empty() && is_ending(events.back())) return false;
            if (!pull()) return false;
        }
        return true;
    }

    /// Takes events until the session's ending.
    const std::vector<std::string>& until_end() {
        // Events taken earlier by `await` stay in `seen`, so the result is the whole history of
        // the session and can be compared with a complete list.
        while (events.empty() || !is_ending(events.back())) {
            if (!pull()) {
                // Makes a missing ending visible in the comparison of the lists, in place of a
                // list that is merely too short.
                seen.push_back("(no ending)");
                break;
            }
        }
        return seen;
    }

    std::size_t journal_size() const {
        // The session thread may be removing acknowledged entries at the same moment, so the count
        // is read under the journal's own mutex.
        std::lock_guard lock(journal->mutex);
        return journal->journal.entries.size();
    }

    /// Stops the session and gives what the phone saw.
    PhoneReport finish() {
        // The computer's side is let go before the phone is asked for its report. Afterwards
        // `pull` returns false, but `seen`, `events` and the journal can still be examined.
        session.reset();
        return phone->finish();
    }
};

HelloComputer computer_hello(bool strict = false, bool long_code = false) {
    return {kDeviceId, kDeviceKey, strict, long_code};
}

std::vector<PhoneStep> approved(std::vector<PhoneStep> rest, std::uint64_t last_sequence = 0, bool guest = false) {
    // `last_sequence` is the highest journal entry the phone claims to have applied. With 12,
    // entries 1 to 12 count as acknowledged and pushing begins at 13.
    std::vector<PhoneStep> steps{expect(computer_hello()), send(HelloPhone{kWalletKey, last_sequence, guest})};
    for (auto& step : rest) steps.push_back(std::move(step));
    return steps;
}

/// Holds before approving, so that the shell's commands posted meanwhile are all kept and
/// handled in order right after `Connected`.
std::vector<PhoneStep> approved_after_hold(std::vector<PhoneStep> rest) {
    std::vector<PhoneStep> steps{expect(computer_hello()), hold("waiting"), send(HelloPhone{kWalletKey, 0, false})};
    for (auto& step : rest) steps.push_back(std::move(step));
    return steps;
}

/// Runs `post` while the phone holds before approving.
std::function<void(SessionRun&)> while_waiting(std::function<void(BrowserSession&)> post) {
    return [post = std::move(post)](SessionRun& run) {
        // A fatal assertion leaves only this function, so when the hold is never reached `post`
        // does not run and the test body goes on to compare events, which then differ.
        ASSERT_TRUE(run.phone->wait_held("waiting"));
        post(*run.session);
        run.phone->release();
    };
}

/// A ping the computer must answer before anything sent after this point: whatever it sent
/// before the pong was sent before it handled the ping.
std::vector<PhoneStep> barrier(std::uint64_t counter) { return {send(Ping{counter}), expect(Pong{counter})}; }

template <typename M>
std::size_t count_of(const PhoneReport& report) {
    std::size_t count = 0;
    for (const auto& message : report.received) count += std::holds_alternative<M>(message);
    return count;
}

// Looks at the last message only, so it also fails when the computer sent anything after its
// `Bye`.
bool ends_with_bye(const PhoneReport& report, std::uint8_t reason) {
    return !report.received.empty() && report.received.back() == WireMessage(Bye{reason});
}

// Joins scripts in the order they are to be played. A braced list cannot be an operand of `+`, so
// callers spell out `std::vector<PhoneStep>{...}` for the parts they write inline.
std::vector<PhoneStep> operator+(std::vector<PhoneStep> a, std::vector<PhoneStep> b) {
    for (auto& step : b) a.push_back(std::move(step));
    return a;
}

// A `request` of 0 marks an item the phone sends unasked. Answers carry the id of the `GetItem`,
// and those ids start at 1.
ItemStart item_start(std::uint32_t stream, std::uint32_t request, std::uint32_t item, std::uint8_t item_class,
                     std::uint32_t size, std::string_view name) {
    return {stream, request, item, item_class, size, SecretString(name)};
}

StreamData data(std::uint32_t stream, ByteView bytes) { return {stream, to_secret(bytes)}; }
StreamData data(std::uint32_t stream, std::string_view text) { return data(stream, as_bytes(text)); }

// For a delete the class and size are 0 and the name is empty, yet it still takes a stream number:
// the third entry of `three_pushes` is on stream 3.
JournalPush push_of(std::uint64_t sequence, std::uint32_t stream, bool is_delete, std::uint32_t item,
                    std::uint8_t item_class, std::uint32_t size, std::string_view name) {
    return {sequence, stream, is_delete, item, item_class, size, SecretString(name)};
}

// A request that passes the session's own checks. The refusal case changes only the host to one
// with a capital letter.
PasskeyRequestRecord sign_in_request() {
    PasskeyRequestRecord r;
    r.kind = passkey_kind::kGet;
    r.rp_id = "example.com";
    r.client_data_hash.fill(0xee);
    return r;
}

// `kind` has to be the kind of the request being answered, otherwise the session ends.
// `PasskeyAnswerOfAnotherKind` passes the other kind on purpose.
Bytes passkey_answer_record(std::uint8_t kind, std::uint8_t status = passkey_status::kDone) {
    PasskeyResponseRecord r;
    r.status = status;
    r.kind = kind;
    r.credential_id.fill(0x42);
    r.data = {1, 2, 3};
    return *encode_passkey_response(r);
}

// ---- The state-table cases: one phone script, what the shell does, and the events it sees.

struct Case {
    // Becomes part of the gtest name, so it has to be unique and free of spaces and punctuation.
    std::string name;
    std::vector<PhoneStep> steps;
    // The complete list, from the first event to the ending. An extra event fails the case just as
    // a missing one does.
    std::vector<std::string> events;
    // Runs on the test's thread once the session has started, while the phone plays its script.
    // Without a hold or an `await` in it, its calls may come before or after the approval.
    std::function<void(SessionRun&)> act = {};
    // Runs before the session exists, so it can change the journal without the lock.
    std::function<void(Journal&)> prefill = {};
    std::function<void(BrowserSessionSettings&)> tune = {};
    // Runs after `finish`, when `run.session` is empty. It can still use the collected events, the
    // journal and the phone's report.
    std::function<void(SessionRun&, const PhoneReport&)> after = {};
};

// In an empty journal the sequences start at 1, so entry s gets item id 100 + s: entry 14 is item
// 114. `expect_pushes` checks this same relation.
void fill_puts(Journal& journal, int count) {
    for (int i = 1; i <= count; ++i) {
        ASSERT_TRUE(journal_append(journal, false, 100 + i, 1, "wallet/tabs", as_bytes("t" + std::to_string(i))));
    }
}

// Covers `first` to `last` inclusive and checks that the pushes come in sequence without gaps. It
// looks at the sequence and the item id but not at the stream number, which starts again in each
// session.
std::vector<PhoneStep> expect_pushes(std::uint64_t first, std::uint64_t last) {
    std::vector<PhoneStep> steps;
    for (auto s = first; s <= last; ++s) {
        steps.push_back(expect_that("push " + std::to_string(s), [s](const PhoneReceived& got) {
            // The check returns the reason for a mismatch, and an empty string means that the
            // message fits.
            auto* push = std::get_if<JournalPush>(&got.message);
            if (!push) return "got " + describe_message(got.message);
            if (push->sequence != s) return "got sequence " + std::to_string(push->sequence);
            // Spelled as `std::string` because the lambda's return type is deduced, and all its
            // returns must then have the same type.
            if (push->item_id != 100 + s) return std::string("wrong item id");
            return std::string();
        }));
    }
    return steps;
}

// Covers three shapes of entry: a large put with item id 0, a small put to item 12 and a delete of
// item 13. The acknowledgements in the cases name item 40 for the first, an id the entry itself
// did not have.
void journal_of_three(Journal& journal) {
    ASSERT_TRUE(journal_append(journal, false, 0, 1, "wallet/bookmarks", pattern(40'000)));
    ASSERT_TRUE(journal_append(journal, false, 12, 0, "wallet/theme", as_bytes("dark")));
    ASSERT_TRUE(journal_append(journal, true, 13, 0, "", {}));
}

// What `journal_of_three` looks like on the wire. The two puts are followed by their contents, so
// they use `expect_push`; the delete has none and is a single message.
std::vector<PhoneStep> three_pushes() {
    return {expect_push(push_of(1, 1, false, 0, 1, 40'000, "wallet/bookmarks"), pattern(40'000)),
            expect_push(push_of(2, 2, false, 12, 0, 4, "wallet/theme"), as_bytes("dark")),
            expect(push_of(3, 3, true, 13, 0, 0, ""))};
}

// The crumb goes out on stream 1 and the phone's answer names that stream. The session maps it
// back to the egg id given by the shell, so the event says 77 and adds the phone's item id 55 and
// the status.
std::vector<PhoneStep> egg_answered(std::uint8_t status) {
    return approved({expect_push(CrumbPush{1, 40'000}, pattern(40'000, 9)), send(CrumbAck{1, status, 55}),
                     send(Bye{0})});
}

// Builds the table. Many rows prove that something was not sent: a `barrier` follows, and a
// message that should have been held back would arrive where the `Pong` is expected.
std::vector<Case> cases() {
    std::vector<Case> all;
    auto add = [&](Case c) { all.push_back(std::move(c)); };

    // Waiting for approval.
    add({"Approved", approved({send(Bye{bye::kEndedByOwner})}), {"Connected 1111 L=0 guest=0", "Ended 4"}});
    add({"ApprovedAsGuest",
         approved({send(Bye{bye::kGuestTimeUp})}, 0, true),
         {"Connected 1111 L=0 guest=1", "Ended 6"}});
    // When the phone closes, the number in `Ended` is the reason from its `Bye`, here 1. Being
    // turned away is an ordinary ending and not a `LinkLost`.
    add({"NotApproved", {expect(computer_hello()), send(Bye{bye::kNotApproved})}, {"Ended 1"}});
    add({"LockedOut", {expect(computer_hello()), send(Bye{bye::kLockedOut})}, {"Ended 5"}});
    add({"ApprovalTimesOut",
         {expect(computer_hello())},
         {"LinkLost rejected: approval timed out"},
         {},
         {},
         [](auto& s) {
             // With a poll of 100 ms inside a wait of 300 ms, pings fall due at about 100 and 200
             // ms before the wait runs out. The check asks for one at least, since the exact
             // number depends on scheduling.
             s.approval_wait = 300ms;
             s.approval_poll = 100ms;
         },
         [](SessionRun&, const PhoneReport& report) {
             EXPECT_GE(count_of<Ping>(report), 1u);
             EXPECT_TRUE(ends_with_bye(report, bye::kError));
         }});
    // The counters run 1, 2, 3, and the phone answers none of them: missing pongs do not end the
    // wait for approval.
    add({"PingsWhileWaitingThenApproved",
         {expect(computer_hello()), expect(Ping{1}), expect(Ping{2}), expect(Ping{3}),
          send(HelloPhone{kWalletKey, 0, false}), send(Bye{0})},
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         {},
         {},
         [](auto& s) { s.approval_poll = 30ms; }});
    // A ping is answered even before the approval, and a `Pong` whose counter the computer never
    // sent is passed over without an event or an error.
    add({"PhonePingsBeforeApproval",
         {expect(computer_hello()), send(Ping{41}), expect(Pong{41}), send(Pong{9}),
          send(HelloPhone{kWalletKey, 0, false}), send(Bye{0})},
         {"Connected 1111 L=0 guest=0", "Ended 0"}});
    // While the session waits for approval, a message such as `ClassDone` is a protocol error. The
    // computer still says `Bye` with the error reason before it shuts the link down.
    add({"OtherMessageBeforeHello",
         {expect(computer_hello()), send(ClassDone{0})},
         {"LinkLost rejected: expected hello"},
         {},
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_TRUE(ends_with_bye(report, bye::kError)); }});
    add({"ComputerHelloFromThePhone",
         {expect(computer_hello()), send(computer_hello())},
         {"LinkLost rejected: expected hello"}});
    // The session ends as soon as its own `Bye` is out. The script sends no reply, and the ending
    // is still 0 and not the 3 of an unconfirmed close.
    add({"ClosedBeforeApproval", {expect(computer_hello()), expect(Bye{0})}, {"Ended 0"}, [](SessionRun& run) {
             close_when_done(*run.session);
         }});
    // The ids are handed out at the call, long before anything can be sent. The delete is numbered
    // by the journal and not by the request counter, so it is entry 1 beside requests 1 and 2. It
    // is recorded before the journal is first pushed, and the count checks that it goes out once.
    add({"RequestsBeforeApprovalSentAfterConnected",
         {expect(computer_hello()), hold("waiting"), send(HelloPhone{kWalletKey, 0, false}), expect(GetItem{1, 9}),
          expect(RangeRequest{2, 9, 100, 4}), expect(push_of(1, 1, true, 44, 0, 0, "")), send(Bye{0})},
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         [](SessionRun& run) {
             ASSERT_TRUE(run.phone->wait_held("waiting"));
             EXPECT_EQ(request_item(*run.session, 9), 1u);
             EXPECT_EQ(request_range(*run.session, 9, 100, 4), 2u);
             EXPECT_EQ(*record_delete(*run.session, 44), 1u);
             run.phone->release();
         },
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_EQ(count_of<JournalPush>(report), 1u); }});
    add({"DroppedBeforeApproval", {expect(computer_hello()), drop()}, {"LinkLost I/O failure (network or storage)"}});

    // Pushed items.
    add({"ItemsPushedByClass",
         approved({send(item_start(1, 0, 7, 0, 5, "wallet/session")), send(data(1, "hello")), send(ClassDone{0}),
                   send(item_start(2, 0, 8, 1, 0, "wallet/bookmarks")), send(ClassDone{1}),
                   send(ItemListed{9, 5, 123'456, SecretString("briefcase/a.pdf")}), send(ClassDone{255}),
                   send(ItemGone{9}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "ItemArrived wallet/session \"hello\" req=0 id=7 class=0", "ClassDone 0",
          "ItemArrived wallet/bookmarks \"\" req=0 id=8 class=1", "ClassDone 1",
          "ItemListed briefcase/a.pdf size=123456 id=9 class=5", "ClassDone 255", "ItemGone 9", "Ended 0"}});
    {
        // 40,000 bytes arrive as 16,384 + 16,384 + 7,232. No event is reported for the first two
        // pieces; the single `ItemArrived` comes when the announced size is complete.
        auto big = pattern(40'000, 3);
        ByteView all_bytes(big);
        add({"ItemInPieces",
             approved({send(item_start(1, 0, 7, 2, 40'000, "wallet/notes")), send(data(1, all_bytes.first(16'384))),
                       send(data(1, all_bytes.subspan(16'384, 16'384))), send(data(1, all_bytes.subspan(32'768))),
                       send(Bye{0})}),
             {"Connected 1111 L=0 guest=0", "ItemArrived wallet/notes 40000 bytes req=0 id=7 class=2", "Ended 0"},
             {},
             {},
             {},
             [big](SessionRun& run, const PhoneReport&) {
                 // Index 1 follows `Connected` at index 0. The event's text gives only the length
                 // of a large item, so the bytes are compared here. `big` is captured by value
                 // because its block has ended by the time this runs.
                 auto& item = std::get<ev::ItemArrived>(run.events.at(1));
                 EXPECT_EQ(to_plain(item.bytes), big);
             }});
    }

    // Item and range requests.
    auto ask_item = [](SessionRun& run) { EXPECT_EQ(request_item(*run.session, 9), 1u); };
    // `ask_item` need not wait for the approval: a request made too early is kept, and the script
    // waits for the `GetItem` in either case.
    add({"ItemRequestAnswered",
         approved({expect(GetItem{1, 9}), send(item_start(1, 1, 9, 2, 3, "wallet/notes")), send(data(1, "abc")),
                   send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "ItemArrived wallet/notes \"abc\" req=1 id=9 class=2", "Ended 0"},
         ask_item});
    // A report that is not fatal fails just the request it names. The session stays live and ends
    // normally with the phone's `Bye`.
    add({"ItemRequestRefused",
         approved({expect(GetItem{1, 9}), send(ErrorReport{1, 1, error_report::kNotVisible, false}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "RequestFailed 1 code=1", "Ended 0"},
         ask_item});
    add({"ItemTooLargeForOnePiece",
         approved({expect(GetItem{1, 9}), send(ErrorReport{1, 1, error_report::kTooLargeWhole, false}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "RequestFailed 1 code=2", "Ended 0"},
         ask_item});
    auto ask_range = [](SessionRun& run) { EXPECT_EQ(request_range(*run.session, 9, 100, 4), 1u); };
    add({"RangeAnswered",
         approved({expect(RangeRequest{1, 9, 100, 4}), send(RangeStart{1, 1, 9, 100, 4}), send(data(1, "wxyz")),
                   send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "RangeArrived \"wxyz\" off=100 req=1 id=9", "Ended 0"},
         ask_range});
    // The refusal also removes the pending range, so a `RangeStart` that comes later for the same
    // request counts as one that was never asked for.
    add({"RangeRefusedThenNeverRequested",
         approved({expect(RangeRequest{1, 9, 100, 4}), send(ErrorReport{1, 1, error_report::kBadRange, false}),
                   send(RangeStart{1, 1, 9, 100, 4})}),
         {"Connected 1111 L=0 guest=0", "RequestFailed 1 code=7", "LinkLost rejected: range never requested"},
         ask_range});
    // Request id, item and offset all agree, but the phone announces 5 bytes where 4 were asked
    // for. One differing field is enough to end the session.
    add({"RangeOfAnotherLength",
         approved({expect(RangeRequest{1, 9, 100, 4}), send(RangeStart{1, 1, 9, 100, 5})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: range never requested"},
         ask_range,
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_TRUE(ends_with_bye(report, bye::kError)); }});
    // The three bad ranges are refused without reaching the phone, with the same code 7 the phone
    // uses for a bad range. They still use up ids 1 to 3, so the valid request goes out as 4.
    add({"InvalidRangesRefusedHere",
         approved({expect(RangeRequest{4, 9, 0, kMaxRangeBytes}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "RequestFailed 1 code=7", "RequestFailed 2 code=7", "RequestFailed 3 code=7",
          "Ended 0"},
         [](SessionRun& run) {
             request_range(*run.session, 9, 0, 0);
             request_range(*run.session, 9, 0, kMaxRangeBytes + 1);
             // Offset plus length would overflow 64 bits: (2^64 - 3) + 4 wraps round to 1, so a
             // plain comparison of the sum with a limit would let it through.
             request_range(*run.session, 9, std::numeric_limits<std::uint64_t>::max() - 2, 4);
             // Exactly the maximum is still allowed; the second call above is one byte over it.
             request_range(*run.session, 9, 0, kMaxRangeBytes);
         },
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_EQ(count_of<RangeRequest>(report), 1u); }});
    {
        // Requests 1 to 32 ask for items 101 to 132 and fill the limit. Request 33 fails locally
        // with code 4, and the barrier shows that it was not sent. The phone's refusal of request
        // 1 frees one place, which request 34 then takes.
        std::vector<PhoneStep> steps;
        for (std::uint32_t i = 1; i <= 32; ++i) steps.push_back(expect(GetItem{i, 100 + i}));
        steps = approved_after_hold(steps + barrier(5) +
                                    std::vector<PhoneStep>{send(ErrorReport{1, 1, error_report::kNotVisible, false}),
                                                           expect(GetItem{34, 134}), send(Bye{0})});
        add({"ThirtyThirdRequestRefusedUntilOneIsAnswered",
             std::move(steps),
             {"Connected 1111 L=0 guest=0", "RequestFailed 33 code=4", "RequestFailed 1 code=1", "Ended 0"},
             [](SessionRun& run) {
                 while_waiting([](BrowserSession& session) {
                     // All 33 are queued while the phone holds, so the last is handled before any
                     // answer can have freed a place.
                     for (std::uint32_t i = 1; i <= 33; ++i) request_item(session, 100 + i);
                 })(run);
                 // The place is free once this event has been reported. Asking earlier could get
                 // request 34 refused like 33.
                 ASSERT_TRUE(run.await("RequestFailed 1 code=1"));
                 EXPECT_EQ(request_item(*run.session, 134), 34u);
             }});
    }

    // Journal entries.
    add({"JournalAckedInOrder",
         approved(three_pushes() + std::vector<PhoneStep>{send(EntryAck{1, 40}), send(EntryAck{2, 12}),
                                                          send(EntryAck{3, 13}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EntryAcked 1 id=40", "EntryAcked 2 id=12", "EntryAcked 3 id=13", "Ended 0"},
         {},
         journal_of_three,
         {},
         [](SessionRun& run, const PhoneReport&) { EXPECT_EQ(run.journal_size(), 0u); }});
    // Each acknowledgement removes its own entry and not the ones before it. The second one for
    // entry 1 finds nothing left to remove, yet it is reported again and is no error, because that
    // entry had been pushed.
    add({"JournalAckedOutOfOrder",
         approved(three_pushes() + std::vector<PhoneStep>{send(EntryAck{3, 13}), send(EntryAck{1, 40}),
                                                          send(EntryAck{1, 40}), send(EntryAck{2, 12}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EntryAcked 3 id=13", "EntryAcked 1 id=40", "EntryAcked 1 id=40",
          "EntryAcked 2 id=12", "Ended 0"},
         {},
         journal_of_three,
         {},
         [](SessionRun& run, const PhoneReport&) { EXPECT_EQ(run.journal_size(), 0u); }});
    // Pushing removes nothing. Without an acknowledgement all three entries stay for a later
    // session.
    add({"JournalNeverAcked",
         approved(three_pushes() + std::vector<PhoneStep>{send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         {},
         journal_of_three,
         {},
         [](SessionRun& run, const PhoneReport&) { EXPECT_EQ(run.journal_size(), 3u); }});
    // Entries 1 to 3 were pushed, so 4 is beyond what the phone can have seen. The session ends
    // and the journal is left as it was.
    add({"AckForAnEntryNeverSent",
         approved(three_pushes() + std::vector<PhoneStep>{send(EntryAck{4, 1})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: ack for an entry never sent"},
         {},
         journal_of_three,
         {},
         [](SessionRun& run, const PhoneReport& report) {
             EXPECT_TRUE(ends_with_bye(report, bye::kError));
             EXPECT_EQ(run.journal_size(), 3u);
         }});
    // The hello's 12 stands in for twelve acknowledgements. They are reported before `Connected`,
    // with the ids the entries already had, 101 to 112. Only 13 and 14 are pushed, and these two
    // remain.
    add({"ReconnectSkipsWhatThePhoneApplied",
         approved(expect_pushes(13, 14) + std::vector<PhoneStep>{send(Bye{0})}, 12),
         [] {
             std::vector<std::string> events;
             for (int s = 1; s <= 12; ++s) {
                 events.push_back("EntryAcked " + std::to_string(s) + " id=" + std::to_string(100 + s));
             }
             events.push_back("Connected 1111 L=12 guest=0");
             events.push_back("Ended 0");
             return events;
         }(),
         {},
         [](Journal& journal) { fill_puts(journal, 14); },
         {},
         [](SessionRun& run, const PhoneReport& report) {
             EXPECT_EQ(count_of<JournalPush>(report), 2u);
             EXPECT_EQ(run.journal_size(), 2u);
         }});
    // Of 300 entries 256 go out, and the first barrier shows that 257 is held back. One
    // acknowledgement lets exactly one more go, which the second barrier confirms. Only the
    // acknowledged entry leaves the journal, so 299 remain.
    add({"AtMost256Unacknowledged",
         approved(expect_pushes(1, 256) + barrier(1) + std::vector<PhoneStep>{send(EntryAck{1, 101})} +
                  expect_pushes(257, 257) + barrier(2) + std::vector<PhoneStep>{send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EntryAcked 1 id=101", "Ended 0"},
         {},
         [](Journal& journal) { fill_puts(journal, 300); },
         {},
         [](SessionRun& run, const PhoneReport& report) {
             EXPECT_EQ(count_of<JournalPush>(report), 257u);
             EXPECT_EQ(run.journal_size(), 299u);
         }});
    // The change is recorded after the closing `Bye`, while the phone has not yet confirmed it. It
    // gets sequence 1 and stays in the journal, but the barrier shows that it is not sent.
    add({"NothingPushedAfterTheClosingBye",
         approved(std::vector<PhoneStep>{expect(Bye{0}), hold("bye sent")} + barrier(7) +
                  std::vector<PhoneStep>{send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         [](SessionRun& run) {
             ASSERT_TRUE(run.await("Connected 1111 L=0 guest=0"));
             close_when_done(*run.session);
             ASSERT_TRUE(run.phone->wait_held("bye sent"));
             EXPECT_EQ(*record_put(*run.session, 5, 1, "wallet/bookmarks", as_bytes("late")), 1u);
             run.phone->release();
         },
         {},
         {},
         [](SessionRun& run, const PhoneReport& report) {
             EXPECT_EQ(count_of<JournalPush>(report), 0u);
             EXPECT_EQ(run.journal_size(), 1u);
         }});

    // Eggs.
    auto deliver = [](SessionRun& run) { post_deliver_egg(*run.session, pattern(40'000, 9), 77); };
    // The three outcomes take the same path: the phone's status is passed to the shell unchanged,
    // and a refusal does not end the session.
    for (auto [name, status] : {std::pair{"EggApplied", 0}, {"EggAlreadyApplied", 1}, {"EggRefused", 2}}) {
        auto answered = "EggAnswered 77 id=55 status=" + std::to_string(status);
        add({name,
             egg_answered(static_cast<std::uint8_t>(status)),
             {"Connected 1111 L=0 guest=0", answered, "Ended 0"},
             deliver});
    }
    // One byte over the limit. The answer is made up locally with status 2, as for a refusal by
    // the phone, and item id 0. Since the phone got no `CrumbPush`, it has nothing to acknowledge.
    add({"OversizedEggRefusedHere",
         approved_after_hold(barrier(3) + std::vector<PhoneStep>{send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EggAnswered 78 id=0 status=2", "Ended 0"},
         while_waiting([](BrowserSession& session) { post_deliver_egg(session, Bytes(kMaxCrumbBytes + 1, 0x5a), 78); }),
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_EQ(count_of<CrumbPush>(report), 0u); }});
    // Stream 9 has no pending egg, so the acknowledgement cannot be matched and ends the session.
    add({"AckForACrumbNeverSent",
         approved({send(CrumbAck{9, 0, 1})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: ack for a crumb never sent"}});

    // Step-up and passkey requests.
    auto ask_step_up = [](SessionRun& run) { EXPECT_EQ(request_step_up(*run.session, "bank.example"), 1u); };
    add({"StepUpApproved",
         approved({expect(StepUpRequest{1, "bank.example"}), send(StepUpAnswer{1, true}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "StepUpAnswered 1 yes", "Ended 0"},
         ask_step_up});
    add({"StepUpRefused",
         approved({expect(StepUpRequest{1, "bank.example"}), send(StepUpAnswer{1, false}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "StepUpAnswered 1 no", "Ended 0"},
         ask_step_up});
    {
        // The host with a capital letter takes id 1 and is refused locally. The next eight calls
        // get ids 2 to 9 and fill the limit, so the last one, id 10, is refused too. The shell
        // sees the same "no" as from the owner.
        std::vector<PhoneStep> steps;
        for (std::uint32_t i = 2; i <= 9; ++i) steps.push_back(expect(StepUpRequest{i, "bank.example"}));
        add({"BadHostAndNinthStepUpRefusedHere",
             approved_after_hold(steps + barrier(4) +
                                 std::vector<PhoneStep>{send(StepUpAnswer{2, true}), send(Bye{0})}),
             {"Connected 1111 L=0 guest=0", "StepUpAnswered 1 no", "StepUpAnswered 10 no", "StepUpAnswered 2 yes",
              "Ended 0"},
             while_waiting([](BrowserSession& session) {
                 request_step_up(session, "Bank.example");
                 for (int i = 0; i < 9; ++i) request_step_up(session, "bank.example");
             }),
             {},
             {},
             [](SessionRun&, const PhoneReport& report) { EXPECT_EQ(count_of<StepUpRequest>(report), 8u); }});
    }
    // An answer has to match a pending request. One for an unknown id, even a "yes", ends the
    // session and is not reported as an answer.
    add({"StepUpAnswerNeverAsked",
         approved({send(StepUpAnswer{5, true})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: step-up answer for a request never sent"}});
    auto ask_passkey = [](SessionRun& run) { EXPECT_EQ(request_passkey(*run.session, sign_in_request()), 1u); };
    // Encoded from the same record that `ask_passkey` passes in, so the script compares the
    // request byte for byte.
    auto passkey_request = PasskeyRequest{1, to_secret(*encode_passkey_request(sign_in_request()))};
    add({"PasskeyAnswered",
         approved({expect(passkey_request),
                   send(PasskeyAnswer{1, to_secret(passkey_answer_record(passkey_kind::kGet))}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "PasskeyAnswered 1 status=0 kind=2", "Ended 0"},
         ask_passkey});
    {
        // Counts as in the step-up case: id 1 is refused for its host, 2 to 9 are sent and 10
        // exceeds the limit. A local refusal is reported with status 4 and the kind of the
        // request. The eight still pending when the phone says `Bye` produce no events.
        std::vector<PhoneStep> steps;
        for (std::uint32_t i = 2; i <= 9; ++i) {
            steps.push_back(expect(PasskeyRequest{i, to_secret(*encode_passkey_request(sign_in_request()))}));
        }
        add({"BadAndNinthPasskeyRequestRefusedHere",
             approved_after_hold(steps + barrier(6) + std::vector<PhoneStep>{send(Bye{0})}),
             {"Connected 1111 L=0 guest=0", "PasskeyAnswered 1 status=4 kind=2", "PasskeyAnswered 10 status=4 kind=2",
              "Ended 0"},
             while_waiting([](BrowserSession& session) {
                 auto bad = sign_in_request();
                 bad.rp_id = "Example.com";
                 request_passkey(session, bad);
                 for (int i = 0; i < 9; ++i) request_passkey(session, sign_in_request());
             })});
    }
    // The session remembers the kind of each pending request. The id matches here, but an answer
    // of the create kind does not fit a get request.
    add({"PasskeyAnswerOfAnotherKind",
         approved({expect(passkey_request),
                   send(PasskeyAnswer{1, to_secret(passkey_answer_record(passkey_kind::kCreate))})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: passkey answer for another kind of request"},
         ask_passkey});
    add({"PasskeyAnswerNeverAsked",
         approved({send(PasskeyAnswer{3, to_secret(passkey_answer_record(passkey_kind::kGet))})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: passkey answer for a request never sent"}});
    // The request is really pending, so the id passes and it is the decoding of the record that
    // fails.
    add({"UnreadablePasskeyAnswer",
         approved({expect(passkey_request), send(PasskeyAnswer{1, to_secret(as_bytes("ORWB1?"))})}),
         {"Connected 1111 L=0 guest=0", "LinkLost malformed input"},
         ask_passkey});

    // Closing, and Bye from either side.
    auto close_once_live = [](SessionRun& run) {
        // The wait matters: a close posted before the approval ends the session at once, without
        // the exchange of `Bye` tested here.
        ASSERT_TRUE(run.await("Connected 1111 L=0 guest=0"));
        close_when_done(*run.session);
    };
    add({"CloseConfirmed",
         approved({expect(Bye{0}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         close_once_live});
    // The computer's `Bye` starts the close wait. When 200 ms pass without the phone's `Bye`, the
    // session ends by itself with reason 3 and does not report a lost link.
    add({"CloseNotConfirmed",
         approved({expect(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 3"},
         close_once_live,
         {},
         [](auto& s) { s.close_wait = 200ms; }});
    // The close is asked for while the egg is unanswered. The barrier shows that no `Bye` goes out
    // yet; it follows once the acknowledgement has settled the egg.
    add({"CloseWaitsForThePendingEgg",
         approved(std::vector<PhoneStep>{expect_push(CrumbPush{1, 40'000}, pattern(40'000, 9)), hold("egg sent")} +
                  barrier(8) + std::vector<PhoneStep>{send(CrumbAck{1, 0, 55}), expect(Bye{0}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EggAnswered 77 id=55 status=0", "Ended 0"},
         [](SessionRun& run) {
             post_deliver_egg(*run.session, pattern(40'000, 9), 77);
             ASSERT_TRUE(run.phone->wait_held("egg sent"));
             close_when_done(*run.session);
             run.phone->release();
         }});
    // The same rule for the journal: one unacknowledged entry holds the `Bye` back until its
    // `EntryAck` arrives.
    add({"CloseWaitsForTheJournal",
         approved(expect_pushes(1, 1) + barrier(9) +
                  std::vector<PhoneStep>{send(EntryAck{1, 101}), expect(Bye{0}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "EntryAcked 1 id=101", "Ended 0"},
         close_once_live,
         [](Journal& journal) { fill_puts(journal, 1); }});

    // The link dropping at each stage.
    add({"DroppedWhileLive",
         approved({drop()}),
         {"Connected 1111 L=0 guest=0", "LinkLost I/O failure (network or storage)"}});
    // Four of the ten announced bytes have arrived. The unfinished item is dropped without an
    // event, so the shell does not get partial contents.
    add({"DroppedMidItem",
         approved({send(item_start(1, 0, 7, 0, 10, "wallet/session")), send(data(1, "half")), drop()}),
         {"Connected 1111 L=0 guest=0", "LinkLost I/O failure (network or storage)"}});
    // A link that breaks during the close wait is reported as lost, not as an unconfirmed close
    // with reason 3.
    add({"DroppedWhileClosing",
         approved({expect(Bye{0}), drop()}),
         {"Connected 1111 L=0 guest=0", "LinkLost I/O failure (network or storage)"},
         close_once_live});
    add({"SilentPhoneTimesOut",
         approved({}),
         {"Connected 1111 L=0 guest=0", "LinkLost I/O failure (network or storage)"},
         {},
         {},
         [](auto& s) {
             // The approval limit is far longer than the live one, so it is the 300 ms after
             // `Connected` that run out. The phone gets no `Bye` in this case, unlike after a
             // protocol error.
             s.approval_read_timeout = 2s;
             s.live_read_timeout = 300ms;
         },
         [](SessionRun&, const PhoneReport& report) { EXPECT_EQ(count_of<Bye>(report), 0u); }});

    // Pings, and what breaks the protocol.
    add({"PhonePingAnswered",
         approved({send(Ping{99}), expect(Pong{99}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"}});
    // The phone sends nothing in between, so each 50 ms of idleness brings a ping, counted from 1.
    // The unanswered first one does not stop the second.
    add({"PingsWhenIdle",
         approved({expect(Ping{1}), expect(Ping{2}), send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"},
         {},
         {},
         [](auto& s) { s.keep_alive = 50ms; }});
    // `GetItem` is a message the computer sends. Coming from the phone it decodes properly but has
    // no place in the live session.
    add({"UnexpectedMessage",
         approved({send(GetItem{1, 1})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: unexpected message"},
         {},
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_TRUE(ends_with_bye(report, bye::kError)); }});
    add({"FatalErrorReport",
         approved({send(ErrorReport{2, 1, error_report::kNotApplied, true})}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: host reported a fatal error"}});
    // The first field is 2 here and 1 in the reports about requests above. Without the fatal flag
    // such a report gives no event, and the barrier shows that the session goes on.
    add({"NonFatalJournalReportIgnored",
         approved(std::vector<PhoneStep>{send(ErrorReport{2, 1, error_report::kSequenceGap, false})} + barrier(2) +
                  std::vector<PhoneStep>{send(Bye{0})}),
         {"Connected 1111 L=0 guest=0", "Ended 0"}});
    add({"DataForUnknownStream",
         approved({send(data(5, "x"))}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: data for unknown stream"}});
    // A frame that cannot be decoded ends the session, but the link still works for writing, so
    // the phone gets the error `Bye`.
    add({"UndecodableFrame",
         approved({send_frame({0xee})}),
         {"Connected 1111 L=0 guest=0", "LinkLost malformed input"},
         {},
         {},
         {},
         [](SessionRun&, const PhoneReport& report) { EXPECT_TRUE(ends_with_bye(report, bye::kError)); }});
    // 2,000 bytes exceed the limit of 1,000 set for the reader. Stream 1 was never opened either,
    // so the expected error also shows that the limit is applied before the stream is looked up.
    add({"PeerFloodingTheLink",
         approved({send(data(1, pattern(2'000)))}),
         {"Connected 1111 L=0 guest=0", "LinkLost rejected: peer is flooding the link"},
         {},
         {},
         [](auto& s) { s.reader_limit = 1'000; },
         [](SessionRun&, const PhoneReport& report) { EXPECT_TRUE(ends_with_bye(report, bye::kError)); }});
    return all;
}

// gtest finds this by argument-dependent lookup and prints the case's name in its messages.
// Without it, it would dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PhoneScript : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Cases, PhoneScript, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Plays one row: settings and journal are prepared, the session starts, `act` does the shell's
// part, and then the events, the closed channel and the phone's own findings are checked. `after`
// comes last because it needs the finished report.
TEST_P(PhoneScript, EventsFollowThePhone) {
    const Case& c = GetParam();
    RunOptions options;
    if (c.tune) c.tune(options.settings);
    auto journal = new_shared_journal();
    if (c.prefill) c.prefill(journal->journal);
    SessionRun run(c.steps, options, journal);
    ASSERT_TRUE(run.session);
    if (c.act) c.act(run);
    EXPECT_EQ(run.until_end(), c.events);
    // The ending is the last event: the session thread is gone after it.
    auto more = run.session->events.recv_for(kEventWait);
    ASSERT_FALSE(more) << describe(*more);
    // Tells a closed channel from a wait that merely ran out, which would also give no event.
    EXPECT_EQ(more.error().error_number(), kChannelClosed);
    auto report = run.finish();
    // Steps that did not go as scripted are collected by the phone. Comparing with an empty list
    // prints them when there are any.
    EXPECT_EQ(report.failures, std::vector<std::string>());
    if (c.after) c.after(run, report);
}

// ---- The handle.

TEST(BrowserSession, HelloCarriesTheDeviceAndItsFlags) {
    // The table runs with both flags off, so this is where the strict and long-code settings are
    // shown to reach the hello.
    RunOptions options;
    options.strict = true;
    options.long_code = true;
    SessionRun run({expect(computer_hello(true, true)), send(Bye{bye::kNotApproved})}, options);
    EXPECT_EQ(run.until_end(), std::vector<std::string>{"Ended 1"});
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
}

TEST(BrowserSession, OverLoopbackTcp) {
    RunOptions options;
    options.over = TransportKind::Tcp;
    auto journal = new_shared_journal();
    journal_of_three(journal->journal);
    SessionRun run(approved(three_pushes() + std::vector<PhoneStep>{hold("pushed"), expect(GetItem{1, 9}),
                                                                    send(item_start(1, 1, 9, 2, 3, "wallet/notes")),
                                                                    send(data(1, "abc")), send(EntryAck{1, 40}),
                                                                    send(Bye{0})}),
                   options, journal);
    ASSERT_TRUE(run.session);
    // The phone reaches this hold after taking all three pushes. Requesting the item earlier could
    // put the `GetItem` between them and break the scripted order.
    ASSERT_TRUE(run.phone->wait_held("pushed"));
    EXPECT_EQ(request_item(*run.session, 9), 1u);
    run.phone->release();
    EXPECT_EQ(run.until_end(), (std::vector<std::string>{"Connected 1111 L=0 guest=0",
                                                         "ItemArrived wallet/notes \"abc\" req=1 id=9 class=2",
                                                         "EntryAcked 1 id=40", "Ended 0"}));
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
    // Only entry 1 of the three was acknowledged.
    EXPECT_EQ(run.journal_size(), 2u);
}

TEST(BrowserSession, RequestIdsCountUpAndChangesTakeNone) {
    SessionRun run({expect(computer_hello()), hold("waiting")});
    ASSERT_TRUE(run.session);
    auto& session = *run.session;
    EXPECT_EQ(request_item(session, 1), 1u);
    // Returns the entry's journal sequence, which is 1 because the journal was empty. The range
    // request after it gets id 2, so the put used up no request id.
    EXPECT_EQ(*record_put(session, 0, 1, "wallet/bookmarks", as_bytes("x")), 1u);
    EXPECT_EQ(request_range(session, 1, 0, 10), 2u);
    EXPECT_EQ(request_step_up(session, "bank.example"), 3u);
    EXPECT_EQ(request_passkey(session, sign_in_request()), 4u);

    // Item id 0 names no item to delete. The refusal comes straight back to the caller and adds no
    // entry, so the journal still holds just the put.
    auto refused = record_delete(session, 0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_rejected("bad delete"));
    EXPECT_EQ(run.journal_size(), 1u);
    ASSERT_TRUE(run.phone->wait_held("waiting"));
    run.phone->release();
}

TEST(BrowserSession, RequestsAfterTheEndStillGetIds) {
    SessionRun run({expect(computer_hello()), send(Bye{bye::kNotApproved})});
    ASSERT_TRUE(run.session);
    EXPECT_EQ(run.until_end(), std::vector<std::string>{"Ended 1"});
    // The session thread has ended, yet the handle goes on numbering requests. These calls have no
    // further effect: no event comes of them, as the check below shows.
    EXPECT_EQ(request_item(*run.session, 3), 1u);
    EXPECT_EQ(request_item(*run.session, 3), 2u);
    post_deliver_egg(*run.session, Bytes(200, 1), 5);
    close_when_done(*run.session);
    EXPECT_FALSE(take_session_event(*run.session));
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
}

TEST(BrowserSession, StoppingWhileWaitingForApprovalReturnsPromptly) {
    SessionRun run({expect(computer_hello())});  // default timers: 120 s to approve
    ASSERT_TRUE(run.session);
    auto started = std::chrono::steady_clock::now();
    stop_browser_session(std::move(*run.session));
    run.session.reset();
    // The limit lies well below the 120 s the session would otherwise wait, so it holds only if
    // stopping interrupts that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
}

TEST(BrowserSession, StoppingALiveSessionReportsNothing) {
    SessionRun run(approved({}));
    ASSERT_TRUE(run.await("Connected 1111 L=0 guest=0"));
    // The receiver is taken out of the handle first, so that it outlives the stop and can show
    // that the channel was closed without an ending in it.
    auto events = std::move(run.session->events);
    stop_browser_session(std::move(*run.session));
    run.session.reset();
    auto after = events.recv_for(5s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().error_number(), kChannelClosed);
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
}

TEST(BrowserSession, TakeEventNeverWaits) {
    SessionRun run({expect(computer_hello()), send(HelloPhone{kWalletKey, 0, false}), hold("live")});
    ASSERT_TRUE(run.session);
    // Reaching the hold means the approval has been sent, not that the session has handled it.
    // That is why the event is polled for below.
    ASSERT_TRUE(run.phone->wait_held("live"));
    std::optional<SessionEvent> event;
    // At most 2,000 tries with 5 ms between them, about 10 s. An empty result only means that
    // there is no event yet.
    for (int i = 0; i < 2'000 && !event; ++i) {
        event = take_session_event(*run.session);
        if (!event) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(describe(*event), "Connected 1111 L=0 guest=0");
    EXPECT_FALSE(take_session_event(*run.session));
    run.phone->release();
}

TEST(BrowserSession, StartFailsOnADeadLink) {
    auto [a, b] = pipe_pair();
    auto identity = *new_link_identity();
    auto phone = std::make_unique<ScriptedPhone>(Transport(std::move(b)), std::vector<PhoneStep>{drop()});
    auto link = connect_link(Transport(std::move(a)), identity.private_key);
    ASSERT_TRUE(link);
    // Waits until the phone has dropped the link, so it is already dead when the session starts.
    // The error then comes from `start_browser_session` itself and not as a later event.
    ASSERT_TRUE(phone->finish().failures.empty());
    auto started = start_browser_session(std::move(*link), kDeviceId, kDeviceKey, false, false, new_shared_journal());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CoreError::io());
}

}  // namespace

namespace {

TEST(BrowserSession, JournalOutlivesADroppedLinkAndIsPushedAgain) {
    auto journal = new_shared_journal();
    fill_puts(journal->journal, 3);
    {
        SessionRun first(approved(expect_pushes(1, 3) + std::vector<PhoneStep>{send(EntryAck{1, 101}), drop()}), {},
                         journal);
        EXPECT_EQ(first.until_end(), (std::vector<std::string>{"Connected 1111 L=0 guest=0", "EntryAcked 1 id=101",
                                                               "LinkLost I/O failure (network or storage)"}));
        EXPECT_EQ(first.finish().failures, std::vector<std::string>());
    }
    // Read without the lock, as the first run and its session are gone. Entries 2 and 3 are left.
    EXPECT_EQ(journal->journal.entries.size(), 2u);
    // The phone applied entry 2 but its acknowledgement was lost with the link.
    SessionRun second(approved(expect_pushes(3, 3) + std::vector<PhoneStep>{send(EntryAck{3, 103}), send(Bye{0})}, 2),
                      {}, journal);
    EXPECT_EQ(second.until_end(), (std::vector<std::string>{"EntryAcked 2 id=102", "Connected 1111 L=2 guest=0",
                                                            "EntryAcked 3 id=103", "Ended 0"}));
    EXPECT_EQ(second.finish().failures, std::vector<std::string>());
    EXPECT_EQ(second.journal_size(), 0u);
}

TEST(BrowserSession, ASessionTheShellNeverTookLeavesTheSharedJournalAlone) {
    auto journal = new_shared_journal();
    fill_puts(journal->journal, 3);
    RunOptions options;
    options.journal_use = JournalUse::OnceAdopted;
    // The phone applied entries 1 and 2 earlier; a push of entry 3 would come before the Pong.
    SessionRun run(approved({send(Ping{7}), expect(Pong{7}), send(Bye{0})}, 2), options, journal);
    // No `EntryAcked` appears although the hello says that 2 entries were applied. That knowledge
    // waits for the adoption, and the journal keeps all three.
    EXPECT_EQ(run.until_end(), (std::vector<std::string>{"Connected 1111 L=2 guest=0", "Ended 0"}));
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
    EXPECT_EQ(run.journal_size(), 3u);
}

TEST(BrowserSession, AnAdoptedSessionSettlesWhatThePhoneAppliedThenPushesTheRest) {
    auto journal = new_shared_journal();
    fill_puts(journal->journal, 3);
    RunOptions options;
    options.journal_use = JournalUse::OnceAdopted;
    SessionRun run(approved(std::vector<PhoneStep>{hold("adopt")} + expect_pushes(3, 3) +
                                std::vector<PhoneStep>{send(EntryAck{3, 103}), send(Bye{0})},
                            2),
                   options, journal);
    ASSERT_TRUE(run.await("Connected 1111 L=2 guest=0"));
    ASSERT_TRUE(run.phone->wait_held("adopt"));
    // The session is live but not yet adopted, so even the entries the phone has applied are still
    // there.
    EXPECT_EQ(run.journal_size(), 3u);
    // Now the hello's 2 takes effect: entries 1 and 2 are reported and removed, and 3 is pushed.
    // These events come after `Connected`, whereas a session that may use the journal at once
    // reports them before it.
    adopt_browser_session(*run.session);
    run.phone->release();
    EXPECT_EQ(run.until_end(), (std::vector<std::string>{"Connected 1111 L=2 guest=0", "EntryAcked 1 id=101",
                                                         "EntryAcked 2 id=102", "EntryAcked 3 id=103", "Ended 0"}));
    EXPECT_EQ(run.finish().failures, std::vector<std::string>());
    EXPECT_EQ(run.journal_size(), 0u);
}

}  // namespace

// A channel of the shell can hold a session nobody took out of it while that session's own event
// callback holds the channel: then the session's thread is the last owner of its own handle.
TEST(BrowserSession, AHandleLetGoOnItsOwnThreadEndsWithoutWaitingForItself) {
    // The handle is put together by hand, without a real session behind it, since only its
    // destructor matters here.
    auto [command_sender, command_receiver] = make_channel<SessionInput>();
    auto [event_sender, event_receiver] = make_channel<SessionEvent>();
    auto ends = pipe_pair();
    // The thread has to exist before the handle that owns it can be built, so the handle reaches
    // the thread afterwards through this promise.
    std::promise<std::unique_ptr<BrowserSession>> handed;
    std::promise<void> ended;
    std::thread own([taken = handed.get_future(), &ended]() mutable {
        auto session = taken.get();
        session.reset();  // the handle's destructor runs on the thread it owns
        ended.set_value();
    });
    auto session = std::make_unique<BrowserSession>(std::move(command_sender), std::move(event_receiver), nullptr,
                                                    Transport(std::move(ends.first)), std::move(own));
    handed.set_value(std::move(session));
    // A thread cannot join itself, so the destructor must not try to when it runs on its own
    // thread. The limit of 10 s makes a hang fail the test here.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
