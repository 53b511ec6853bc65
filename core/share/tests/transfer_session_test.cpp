// ctest-labels: threads
#include "share/transfer_session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <variant>

#include "base/text.hpp"
#include "share/transfer_exchange.hpp"
#include "support/loopback.hpp"

using namespace orva::core;
using namespace std::chrono_literals;
using orva::test::connect_loopback;
using orva::test::LoopbackListener;

namespace {

using Session = std::shared_ptr<TransferSession>;
using Progress = std::pair<std::uint64_t, std::uint64_t>;

/// Polls `condition` every 5 milliseconds for up to `seconds`.
bool eventually(const std::function<bool()>& condition, int seconds) {
    // The sessions work on threads of their own, so the tests poll for a state instead of
    // expecting it right after a call. The steady clock keeps the wait unaffected by changes to
    // the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return condition();
}

TransferOptions loopback_options() {
    TransferOptions options;
    options.allow_loopback = true;
    return options;
}

/// Bytes no media cleaner recognises, so they travel unchanged.
SecretBytes plain_file(std::size_t size) {
    // The remainder by 251 keeps the pattern from lining up with powers of two, so pieces of
    // 32,768 bytes do not start alike. The check for an empty file guards the write to the first
    // byte.
    SecretBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    if (!bytes.empty()) bytes[0] = 'x';
    return bytes;
}

struct Offer {
    Session session;
    std::string code;
};

// EXPECT rather than ASSERT, because ASSERT returns from the function without a value and this one
// has a value to return. After a failure the session in the result is null.
Offer offer(ByteView bytes, const TransferOptions& options = loopback_options(), std::string_view name = "notes.txt") {
    auto made = offer_file("127.0.0.1", name, bytes, options);
    EXPECT_TRUE(made) << made.error().debug();
    if (!made) return {};
    return {made->first, made->second};
}

Session receive(const std::string& code, const TransferOptions& options = loopback_options()) {
    auto session = receive_with_send_code(code, options);
    EXPECT_TRUE(session) << session.error().debug();
    return session ? *session : nullptr;
}

// Polling can miss a phase that passes within one sleep of 5 milliseconds. It fits the phases that
// hold until the test acts, such as Comparing, and the final ones.
bool reaches(TransferSession& session, TransferPhase phase) {
    return eventually([&] { return transfer_phase(session) == phase; }, 10);
}

// The phase is awaited before the message is read, so the text compared is the one the failure
// left.
bool fails_with(TransferSession& session, std::string_view message) {
    return reaches(session, TransferPhase::Failed) && transfer_message(session) == message;
}

std::size_t live_connections(TransferSession& session) {
    // The session's threads add and remove connections, so the count is read under the session's
    // own mutex.
    std::lock_guard lock(session.mutex);
    return session.live.size();
}

// A closed connection comes back as a failed result rather than a crash, which tests use to see
// that a device was turned away.
Result<WireMessage> receive_message(Link& link) {
    auto frame = ORVA_TRY(link_recv(link.reader));
    return decode_message(frame);
}

/// A device that joins an offer by hand: the handshake, then whatever the test sends.
Link join(const std::string& code_text) {
    auto code = parse_send_code(code_text);
    EXPECT_TRUE(code);
    LinkSettings settings;
    // The key in the code is pinned, so the handshake succeeds with the device that made the code
    // and no other. The link is returned before a hello is sent, which leaves the offer unclaimed.
    settings.responder_pin = code->key;
    auto identity = new_link_identity();
    auto link = connect_link(Transport(connect_loopback(code->port)), *identity, settings);
    EXPECT_TRUE(link) << link.error().debug();
    return std::move(*link);
}

/// An offering device played by the test: it listens on loopback and runs the handshake and the
/// hello; the rest of the exchange is the test's.
struct FakeOfferer {
    LoopbackListener listener = LoopbackListener::open();
    LinkIdentity identity = *new_link_identity();
    std::array<std::uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    // The expiry is a minute ahead, within what a receiver with the default options accepts. The
    // key is this object's own public key, so a receiver that pins it can finish the handshake in
    // accept.
    std::string code() const {
        SendCode code;
        code.key = identity.public_key;
        code.transfer_id = id;
        code.expiry = static_cast<std::uint64_t>(std::time(nullptr)) + 60;
        code.address = {127, 0, 0, 1};
        code.port = listener.port;
        return encode_send_code(code);
    }

    // Call this after the receiver has been started with code(). It takes the hello off the link,
    // so the next message read is the receiver's reply to what the test sends.
    Link accept() const {
        auto link = accept_link(Transport(listener.accept()), identity);
        EXPECT_TRUE(link);
        auto hello = receive_message(*link);
        EXPECT_TRUE(hello && std::holds_alternative<TransferHello>(*hello));
        return std::move(*link);
    }
};

/// Whether the other end closes the stream within `limit` (whatever it sends before).
bool ends_within(const Socket& socket, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The time left is worked out again on each round, so data that keeps arriving cannot
        // stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This must come before the option is set: a receive timeout of zero means to wait without
        // end.
        if (left <= 0ms) return false;
        // Splits the milliseconds into seconds and microseconds: 1,500 becomes 1 and 500,000.
        timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[512];
        auto got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        // A reset counts as an end too, since closing a socket with unread data sends one instead
        // of an orderly close.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        // The remaining errors, a timeout above all, mean that the stream is still open.
        if (got < 0) return false;
    }
}

}  // namespace

// Follows a whole transfer between two real sessions. The steps depend on one another: an answer
// counts from the Comparing phase on, and the receiver learns the name and size after the sender's
// owner has said yes.
TEST(TransferSession, AFileMovesAfterBothOwnersConfirm) {
    auto bytes = plain_file(40'000);  // two data messages
    auto sender = offer(bytes);
    ASSERT_TRUE(sender.session);
    // The offering side knows the file at once, before a device has joined.
    EXPECT_EQ(transfer_offer_info(*sender.session)->size, 40'000u);
    EXPECT_EQ(transfer_progress(*sender.session), Progress(0, 40'000));
    auto receiver = receive(sender.code);
    ASSERT_TRUE(receiver);

    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    ASSERT_TRUE(reaches(*receiver, TransferPhase::Comparing));
    EXPECT_EQ(transfer_codes_text(*sender.session).size(), 6u);
    // Both phones must show the same six characters, as comparing them is how the owners tell that
    // they are talking to each other.
    EXPECT_EQ(transfer_codes_text(*sender.session), transfer_codes_text(*receiver));
    answer_transfer(*sender.session, true);
    ASSERT_TRUE(eventually([&] { return transfer_offer_info(*receiver).has_value(); }, 10));
    EXPECT_EQ(transfer_offer_info(*receiver)->name, "notes.txt");
    EXPECT_EQ(transfer_offer_info(*receiver)->size, 40'000u);
    answer_transfer(*receiver, true);

    // Progress is read while the threads move the file.
    ASSERT_TRUE(eventually(
        [&] {
            auto [done, total] = transfer_progress(*receiver);
            // The two numbers must fit together even when they are read in the middle of an
            // update.
            EXPECT_LE(done, total);
            return transfer_phase(*receiver) == TransferPhase::Done;
        },
        10));
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Done));
    EXPECT_EQ(transfer_progress(*sender.session), Progress(40'000, 40'000));
    EXPECT_EQ(transfer_progress(*receiver), Progress(40'000, 40'000));

    auto file = take_received_file(*receiver);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "notes.txt");
    EXPECT_EQ(file->bytes, bytes);
    // Taking the file hands it over, so a second take finds nothing.
    EXPECT_EQ(take_received_file(*receiver).error(), CoreError::rejected("no file has arrived"));
    // A later cancel changes nothing on a session that is done.
    cancel_transfer(*receiver);
    EXPECT_EQ(transfer_phase(*receiver), TransferPhase::Done);
    EXPECT_EQ(transfer_message(*receiver), "");
}

TEST(TransferSession, AnOwnerWhoSaysNoStopsBothSides) {
    struct Case {
        const char* who;
        bool sender_says;
        bool receiver_says;
        const char* sender_message;
        const char* receiver_message;
    };
    // The one who refuses reads their own reason, while the other side gets a message that depends
    // on the direction: a receiver's no reaches the sender as a file not accepted, a sender's no
    // reaches the receiver as a stop.
    const Case cases[] = {
        {"receiver", true, false, "the other phone did not accept the file", "you said the codes do not match"},
        {"sender", false, true, "you said the codes do not match", "the other phone stopped"},
    };
    for (const auto& c : cases) {
        auto bytes = plain_file(100);
        auto sender = offer(bytes);
        auto receiver = receive(sender.code);
        ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing)) << c.who;
        ASSERT_TRUE(reaches(*receiver, TransferPhase::Comparing)) << c.who;
        // The receiver answers before the sender does, so before the offer has come to it. Its
        // answer has to be kept until then.
        answer_transfer(*receiver, c.receiver_says);
        answer_transfer(*sender.session, c.sender_says);
        EXPECT_TRUE(fails_with(*sender.session, c.sender_message))
            << c.who << ": " << transfer_message(*sender.session);
        EXPECT_TRUE(fails_with(*receiver, c.receiver_message)) << c.who << ": " << transfer_message(*receiver);
    }
}

TEST(TransferSession, OnlyTheFirstAnswerWhileTheCodesAreShownCounts) {
    auto bytes = plain_file(100);
    auto sender = offer(bytes);
    answer_transfer(*sender.session, true);  // phase 0: ignored
    auto receiver = receive(sender.code);
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    {
        // The answer is shared with the session's threads and is read under the lock. None shows
        // that the early yes was dropped and not saved for the comparing phase.
        std::lock_guard lock(sender.session->mutex);
        EXPECT_EQ(sender.session->answer, TransferAnswer::None);
    }
    answer_transfer(*sender.session, false);
    // The no has been given, so this yes must not replace it.
    answer_transfer(*sender.session, true);
    EXPECT_TRUE(fails_with(*sender.session, "you said the codes do not match"));
    cancel_transfer(*receiver);
}

TEST(TransferSession, CancellingWhileTheOtherSideWaitsCutsItsLink) {
    auto bytes = plain_file(100);
    auto sender = offer(bytes);
    auto receiver = receive(sender.code);
    ASSERT_TRUE(reaches(*receiver, TransferPhase::Comparing));
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    // The receiver is blocked reading the offer, with a read limit of two minutes.
    auto start = std::chrono::steady_clock::now();
    // Cancelling has to shut the connection, not just set a flag, or the receiver would sit in its
    // read until the two minutes are over. The five-second bound below tells the two apart.
    cancel_transfer(*sender.session);
    EXPECT_TRUE(fails_with(*sender.session, "cancelled"));
    EXPECT_TRUE(fails_with(*receiver, "the connection was lost"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A second failure keeps the first message.
    fail_transfer(*sender.session, "the network failed");
    EXPECT_EQ(transfer_message(*sender.session), "cancelled");
}

// An offer is claimed by the first valid hello, not by the first connection or handshake. The rest
// of the test plays the receiving device by hand, to show that the claim is unharmed by the second
// one.
TEST(TransferSession, ASecondDeviceThatComesTooLateLeavesTheOfferToTheFirst) {
    auto bytes = plain_file(1'000);
    auto sender = offer(bytes);
    auto code = *parse_send_code(sender.code);
    // Both finish their handshakes before either has claimed the offer.
    auto first = join(sender.code);
    auto second = join(sender.code);
    ASSERT_TRUE(send_message(first.writer, TransferHello{code.transfer_id}));
    // Waiting here settles who was first; with both hellos sent at once either device could win.
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    ASSERT_TRUE(send_message(second.writer, TransferHello{code.transfer_id}));
    EXPECT_FALSE(receive_message(second));  // turned away: "the code was already used"

    answer_transfer(*sender.session, true);
    auto offered = receive_message(first);
    ASSERT_TRUE(offered && std::holds_alternative<FileOffer>(*offered));
    EXPECT_EQ(std::get<FileOffer>(*offered).size, 1'000u);
    ASSERT_TRUE(send_message(first.writer, OfferAnswer{true}));
    // Gathers the pieces in the order they arrive until the end message, then compares the whole.
    SecretBytes received;
    while (true) {
        auto message = receive_message(first);
        ASSERT_TRUE(message);
        if (std::holds_alternative<FileEnd>(*message)) break;
        auto& data = std::get<FileData>(*message).data;
        received.insert(received.end(), data.begin(), data.end());
    }
    EXPECT_EQ(received, bytes);
    // The sender is done when it hears that the file was kept, not when the last byte has left.
    ASSERT_TRUE(send_message(first.writer, FileResult{true}));
    EXPECT_TRUE(reaches(*sender.session, TransferPhase::Done)) << transfer_message(*sender.session);
}

TEST(TransferSession, TheFileGoesInPiecesOfAtMost32768Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // A file of exactly one piece must not be followed by an empty one, and one byte more makes a
    // second piece of 1.
    const Case cases[] = {{32'768, {32'768}}, {32'769, {32'768, 1}}, {1, {1}}};
    for (const auto& c : cases) {
        auto bytes = plain_file(c.size);
        auto sender = offer(bytes);
        auto code = *parse_send_code(sender.code);
        auto device = join(sender.code);
        ASSERT_TRUE(send_message(device.writer, TransferHello{code.transfer_id}));
        ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
        answer_transfer(*sender.session, true);
        // Takes the offer off the link, so that the loop below starts at the first piece.
        ASSERT_TRUE(receive_message(device));  // the offer
        ASSERT_TRUE(send_message(device.writer, OfferAnswer{true}));
        std::vector<std::size_t> pieces;
        while (true) {
            auto message = receive_message(device);
            ASSERT_TRUE(message) << c.size;
            if (std::holds_alternative<FileEnd>(*message)) break;
            pieces.push_back(std::get<FileData>(*message).data.size());
        }
        EXPECT_EQ(pieces, c.pieces) << c.size;
        // Reports that the file was not kept, although it arrived whole. That is enough to fail
        // the sending side.
        ASSERT_TRUE(send_message(device.writer, FileResult{false}));
        EXPECT_TRUE(fails_with(*sender.session, "the other phone could not keep the file")) << c.size;
    }
}

TEST(TransferSession, TheClaimingConnectionsFailureFailsTheOffer) {
    auto bytes = plain_file(1'000);
    auto sender = offer(bytes);
    auto code = *parse_send_code(sender.code);
    {
        // The link lives in this block, so its connection closes at the closing brace, after the
        // hello has claimed the offer. From then on a loss is final for the offer and it does not
        // go back to waiting.
        auto first = join(sender.code);
        ASSERT_TRUE(send_message(first.writer, TransferHello{code.transfer_id}));
        ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    }
    answer_transfer(*sender.session, true);
    EXPECT_TRUE(fails_with(*sender.session, "the connection was lost"));
}

TEST(TransferSession, AHelloWithAnotherIdDoesNotEndTheOffer) {
    auto bytes = plain_file(100);
    auto sender = offer(bytes);
    {
        auto stranger = join(sender.code);
        // The handshake works, as the code's key is known, but the id is not the one in the code.
        // The connection is dropped without claiming the offer, and the real receiver can still
        // join below.
        ASSERT_TRUE(send_message(stranger.writer, TransferHello{}));
        EXPECT_FALSE(receive_message(stranger));
    }
    auto receiver = receive(sender.code);
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    answer_transfer(*sender.session, true);
    ASSERT_TRUE(eventually([&] { return transfer_offer_info(*receiver).has_value(); }, 10));
    answer_transfer(*receiver, true);
    EXPECT_TRUE(reaches(*receiver, TransferPhase::Done));
}

TEST(TransferSession, SilentConnectionsTimeOutAndDoNotBlockTheOffer) {
    auto options = loopback_options();
    // The limit is short so that the silent connections are dropped within the test's waits.
    options.hello_timeout = 300ms;
    auto bytes = plain_file(100);
    auto sender = offer(bytes, options);
    auto port = parse_send_code(sender.code)->port;
    std::vector<Socket> silent;
    // Four connections that send nothing fill the places an offer has for devices in their
    // handshake.
    for (int i = 0; i < 4; ++i) silent.push_back(connect_loopback(port));
    for (auto& socket : silent) EXPECT_TRUE(ends_within(socket, 5s));  // closed by the offer
    // Their threads end a moment after their sockets do; until then all 4 places are taken and
    // a fifth connection would be closed at once.
    ASSERT_TRUE(eventually([&] { return sender.session->serving.load() == 0; }, 10));

    auto receiver = receive(sender.code, options);
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    answer_transfer(*sender.session, true);
    ASSERT_TRUE(eventually([&] { return transfer_offer_info(*receiver).has_value(); }, 10));
    answer_transfer(*receiver, true);
    EXPECT_TRUE(reaches(*receiver, TransferPhase::Done)) << transfer_message(*receiver);
}

// A limit on single reads restarts with each byte, so a slow sender could hold a place for as long
// as it liked. The hello as a whole therefore has a deadline of its own.
TEST(TransferSession, APeerDrippingItsHelloIsCutAtTheHelloDeadline) {
    auto options = loopback_options();
    options.hello_timeout = 300ms;
    auto bytes = plain_file(100);
    auto sender = offer(bytes, options);
    auto slow = join(sender.code);
    // A frame announced as 65,535 bytes, one byte every 100 milliseconds: no single read waits
    // as long as the read limit, so only the deadline of the whole hello stops it.
    auto start = std::chrono::steady_clock::now();
    const std::uint8_t drip[] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool cut = false;
    for (auto byte : drip) {
        // A write may be the first to notice the cut, so its failure counts as well.
        if (!transport_write_all(slow.transport, std::span(&byte, 1))) {
            cut = true;
            break;
        }
        // The descriptor is duplicated so that the probe can close its own copy and leave the
        // link's socket open. The probe is also the pause between bytes: it waits the full 100
        // milliseconds while the stream stays open.
        Socket probe(::dup(slow.transport.socket_fd()));
        if (ends_within(probe, 100ms)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    // Sending the whole array would take about five seconds, so three seconds shows that the
    // deadline ended it and not the end of the data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The offer was not claimed and goes on waiting for another device.
    EXPECT_EQ(transfer_phase(*sender.session), TransferPhase::Waiting);
    cancel_transfer(*sender.session);
}

TEST(TransferSession, CancellingAnOfferCutsConnectionsStillInTheirHandshake) {
    auto bytes = plain_file(100);
    auto sender = offer(bytes);  // the hello limit is 10 seconds
    auto port = parse_send_code(sender.code)->port;
    auto first = connect_loopback(port);
    auto second = connect_loopback(port);
    // Both connections must be registered before the cancel, or the test might cancel an offer
    // that has not accepted them yet.
    ASSERT_TRUE(eventually([&] { return live_connections(*sender.session) == 2; }, 10));
    auto start = std::chrono::steady_clock::now();
    cancel_transfer(*sender.session);
    EXPECT_TRUE(ends_within(first, 5s));
    EXPECT_TRUE(ends_within(second, 5s));
    // Half of the hello limit, so the cut must come from the cancel and not from the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(eventually([&] { return live_connections(*sender.session) == 0; }, 10));
    EXPECT_TRUE(eventually([&] { return connect_loopback(port).fd() < 0; }, 5));  // the listener is closed
}

// The receiving side's counterpart: its thread is blocked waiting for a handshake reply, and the
// cancel has to shut that connection to free it.
TEST(TransferSession, CancellingAReceiptCutsItsHandshake) {
    FakeOfferer offerer;
    auto receiver = receive(offerer.code());
    auto held = offerer.listener.accept();  // the offering side never answers the handshake
    ASSERT_TRUE(eventually([&] { return live_connections(*receiver) == 1; }, 10));
    cancel_transfer(*receiver);
    EXPECT_TRUE(ends_within(held, 5s));
    EXPECT_TRUE(fails_with(*receiver, "cancelled"));
}

// The size in the offer is judged against the receiver's own limit, here one byte too small. The
// refusal goes out without the receiver's owner having answered, and before file data is sent.
TEST(TransferSession, AReceiverRefusesAFileItCouldNotKeepBeforeAcceptingIt) {
    auto bytes = plain_file(2'000);
    auto sender = offer(bytes);
    auto options = loopback_options();
    options.max_received_bytes = 1'999;
    auto receiver = receive(sender.code, options);
    ASSERT_TRUE(reaches(*sender.session, TransferPhase::Comparing));
    answer_transfer(*sender.session, true);
    EXPECT_TRUE(fails_with(*receiver, "this phone cannot keep a file this big"));
    EXPECT_TRUE(fails_with(*sender.session, "the other phone did not accept the file"));
}

TEST(TransferSession, NobodyJoiningInTimeEndsTheOffer) {
    auto options = loopback_options();
    // One second, so the code runs out while the test waits.
    options.code_lifetime = 1;
    auto bytes = plain_file(100);
    auto sender = offer(bytes, options);
    EXPECT_TRUE(fails_with(*sender.session, "nobody joined in time"));
    // The end of the offer also closes its listener, which shows as connections that fail.
    EXPECT_TRUE(eventually([&] { return connect_loopback(parse_send_code(sender.code)->port).fd() < 0; }, 5));
}

TEST(TransferSession, NobodyConfirmingInTimeEndsBothSides) {
    auto options = loopback_options();
    // Both sides get the same one-second window and neither owner answers. The receiver's message
    // is not checked, because its own window and the loss of the link can come in either order.
    options.confirm_window = 1;
    auto bytes = plain_file(100);
    auto sender = offer(bytes, options);
    auto receiver = receive(sender.code, options);
    EXPECT_TRUE(fails_with(*sender.session, "nobody confirmed in time"));
    EXPECT_TRUE(reaches(*receiver, TransferPhase::Failed));
}

TEST(TransferSession, ACodeWithAnotherKeyIsNotThePhone) {
    auto bytes = plain_file(100);
    auto sender = offer(bytes);
    auto code = *parse_send_code(sender.code);
    // One changed bit makes the pinned key another one. The receiver finds this out in the
    // handshake, and the sender, which saw no valid hello, keeps waiting.
    code.key[0] ^= 1;
    auto receiver = receive(encode_send_code(code));
    EXPECT_TRUE(fails_with(*receiver, "this is not the phone the code was for"));
    EXPECT_EQ(transfer_phase(*sender.session), TransferPhase::Waiting);
    cancel_transfer(*sender.session);
}

TEST(TransferSession, NothingListeningIsUnreachable) {
    // The listener is a temporary that is gone at the end of this statement, which leaves a port
    // number that was free a moment ago.
    auto port = LoopbackListener::open().port;  // closed again at once
    FakeOfferer offerer;
    auto code = *parse_send_code(offerer.code());
    // The rest of the code stays valid, so the failure comes from connecting and not from the
    // judgement of the code.
    code.port = port;
    auto receiver = receive(encode_send_code(code));
    EXPECT_TRUE(fails_with(*receiver, "could not reach the other phone: are you on the same network?"));
}

TEST(TransferSession, OffersAreRefusedForAddressesAndSizes) {
    // The cases hold views of these buffers, so the buffers have to outlive the table.
    auto small = plain_file(10);
    auto limit = plain_file(kMaxOfferedFileBytes);
    auto over = plain_file(kMaxOfferedFileBytes + 1);
    struct Case {
        const char* address;
        ByteView bytes;
        bool allow_loopback;
        const char* error;  // none: offered
    };
    // Text that is no address and an IPv6 address are both unusable, while a valid IPv4 address
    // outside the private ranges is not local. The size may be exactly the limit, but neither zero
    // nor one byte more.
    const Case cases[] = {
        {"phone", small, true, "this phone has no usable network address"},
        {"fe80::1", small, true, "this phone has no usable network address"},
        {"192.169.1.20", small, true, "this phone is not on a local network"},
        {"172.32.0.1", small, true, "this phone is not on a local network"},
        {"127.0.0.1", small, false, "this phone is not on a local network"},
        {"127.0.0.1", ByteView{}, true, "the file is empty or bigger than 64 MB"},
        {"127.0.0.1", over, true, "the file is empty or bigger than 64 MB"},
        {"127.0.0.1", limit, true, nullptr},
    };
    for (const auto& c : cases) {
        auto options = loopback_options();
        options.allow_loopback = c.allow_loopback;
        auto made = offer_file(c.address, "a.bin", c.bytes, options);
        if (c.error == nullptr) {
            ASSERT_TRUE(made) << c.address;
            // A successful offer has started to listen, so it is ended before the next case.
            cancel_transfer(*made->first);
        } else {
            ASSERT_FALSE(made) << c.address;
            EXPECT_TRUE(made.error().is_rejected(c.error)) << c.address << ": " << made.error().debug();
        }
    }
}

TEST(TransferSession, ANameIsMadeSafeByReplacingWhatItMayNotHold) {
    auto bytes = plain_file(100);
    // The folder is cut off and U+202E becomes an underscore. Left in place, that character turns
    // the text after it around, and the name would be shown as "aexe.jpg".
    auto sender = offer(bytes, loopback_options(), "photos/a\u202Egpj.exe");
    auto info = transfer_offer_info(*sender.session);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "a_gpj.exe");
    EXPECT_TRUE(is_file_name(info->name));
    cancel_transfer(*sender.session);
}

TEST(SendCodeJudgement, ExpiryAddressAndPortAreJudgedOnReceipt) {
    // The time is passed in as a number, so the limits can be tested to the second without a
    // clock.
    constexpr std::uint64_t now = 1'800'000'000;
    TransferOptions options;  // a lifetime of 120 seconds, no loopback
    SendCode good;
    good.expiry = now + 180;
    good.address = {192, 168, 1, 20};
    good.port = 40'000;
    struct Case {
        const char* what;
        SendCode code;
        const char* error;  // none: usable
    };
    // Copies the good code and changes one thing, so that a refusal has a single cause.
    auto with = [&](auto change) {
        auto code = good;
        change(code);
        return code;
    };
    // A code may lie up to 60 seconds beyond the lifetime of 120, which gives 180 as the last
    // accepted value and leaves room for clocks that differ. The expiry itself is already too
    // late: a code that expires now has expired.
    const Case cases[] = {
        {"180 seconds ahead", good, nullptr},
        {"181 seconds ahead", with([](SendCode& c) { c.expiry = now + 181; }), "this send code is not valid"},
        {"expiring now", with([](SendCode& c) { c.expiry = now; }), "this send code has expired"},
        {"expired", with([](SendCode& c) { c.expiry = 5; }), "this send code has expired"},
        {"the far future", with([](SendCode& c) { c.expiry = ~std::uint64_t{0}; }), "this send code is not valid"},
        {"port 0", with([](SendCode& c) { c.port = 0; }), "this send code does not point to this network"},
        {"a public address", with([](SendCode& c) {
             c.address = {8, 8, 8, 8};
         }),
         "this send code does not point to this network"},
        {"loopback", with([](SendCode& c) {
             c.address = {127, 0, 0, 1};
         }),
         "this send code does not point to this network"},
    };
    for (const auto& c : cases) {
        auto judged = judge_send_code(c.code, now, options);
        if (c.error == nullptr) {
            EXPECT_TRUE(judged) << c.what;
        } else {
            ASSERT_FALSE(judged) << c.what;
            EXPECT_TRUE(judged.error().is_rejected(c.error)) << c.what << ": " << judged.error().debug();
        }
    }
    TransferOptions huge;
    // Adding this lifetime and the 60 seconds to the time would wrap around to now + 59, and a
    // plain comparison would then refuse the code. The limit has to hold at its top instead.
    huge.code_lifetime = ~std::uint64_t{0};
    EXPECT_TRUE(judge_send_code(with([](SendCode& c) { c.expiry = ~std::uint64_t{0}; }), now, huge));
}

// Each call spoils one thing. With the right digest but 301 bytes stated the file is incomplete,
// and with the right length but one changed bit it is damaged. A file that passes both and has
// nothing to clean comes back unchanged.
TEST(ReceivedFileCheck, LengthThenDigestThenCleaning) {
    auto bytes = plain_file(300);
    auto digest = sha256_file(bytes);
    auto kept = check_received_file(300, digest, bytes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, bytes);
    EXPECT_EQ(check_received_file(301, digest, bytes).error(), CoreError::rejected("the file arrived incomplete"));
    auto changed = bytes;
    changed[100] ^= 1;
    EXPECT_EQ(check_received_file(300, digest, changed).error(), CoreError::rejected("the file arrived damaged"));
}

// The test plays the sender, so it can look at the receiver at the very moment the result arrives.
// A sender told that the file was kept may forget it, so the receiver has to own the file before
// it says so.
TEST(TransferReceipt, TheOfferingSideHearsOfAKeptFileOnlyOnceItIsStored) {
    FakeOfferer offerer;
    auto receiver = receive(offerer.code());
    auto link = offerer.accept();
    auto bytes = plain_file(32'769);
    ASSERT_TRUE(send_message(link.writer, FileOffer{32'769, sha256_file(bytes), "a.bin"}));
    // The UI reads progress without the lock while the receive thread records the offer.
    ASSERT_TRUE(eventually([&] { return transfer_progress(*receiver).second == 32'769u; }, 10));
    ASSERT_TRUE(eventually([&] { return transfer_phase(*receiver) == TransferPhase::Comparing; }, 10));
    answer_transfer(*receiver, true);
    auto answer = receive_message(link);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<OfferAnswer>(*answer), OfferAnswer{true});
    ASSERT_TRUE(send_message(link.writer, FileData{to_secret(ByteView(bytes).first(32'768))}));
    // The second piece is the one byte above 32,768, so the file is put together from two
    // messages.
    ASSERT_TRUE(send_message(link.writer, FileData{to_secret(ByteView(bytes).subspan(32'768))}));
    ASSERT_TRUE(send_message(link.writer, FileEnd{}));
    auto result = receive_message(link);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<FileResult>(*result), FileResult{true});
    // No waiting: the file was the session's before the result went out, and a cancel now
    // cannot discard it.
    EXPECT_EQ(transfer_phase(*receiver), TransferPhase::Done);
    cancel_transfer(*receiver);
    auto file = take_received_file(*receiver);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, bytes);
}

TEST(TransferReceipt, WhatTheOfferingSideSendsWrongEndsTheReceipt) {
    struct Case {
        const char* what;
        std::uint32_t offered;
        bool right_digest;
        std::size_t sent;
        const char* message;
        bool answered_not_kept;
    };
    // With one byte too many, the receipt ends as soon as the data passes the offered 10 bytes and
    // no result is sent. The other two faults show once the end message has come, and the sender
    // is told that the file was not kept.
    const Case cases[] = {
        {"one byte more", 10, true, 11, "the other phone sent more than it offered", false},
        {"one byte fewer", 10, true, 9, "the file arrived incomplete", true},
        {"another digest", 10, false, 10, "the file arrived damaged", true},
    };
    for (const auto& c : cases) {
        FakeOfferer offerer;
        auto receiver = receive(offerer.code());
        auto link = offerer.accept();
        auto bytes = plain_file(c.sent);
        // The digest is taken over the bytes that are really sent, so in the first two cases the
        // length alone is wrong.
        auto digest = sha256_file(bytes);
        if (!c.right_digest) digest[0] ^= 1;
        ASSERT_TRUE(send_message(link.writer, FileOffer{c.offered, digest, "a.bin"})) << c.what;
        ASSERT_TRUE(reaches(*receiver, TransferPhase::Comparing)) << c.what;
        answer_transfer(*receiver, true);
        // Takes the receiver's yes off the link, so that a later message can only be the result.
        ASSERT_TRUE(receive_message(link)) << c.what;
        ASSERT_TRUE(send_message(link.writer, FileData{bytes})) << c.what;
        (void)send_message(link.writer, FileEnd{});  // the receipt may have ended already
        EXPECT_TRUE(fails_with(*receiver, c.message)) << c.what << ": " << transfer_message(*receiver);
        auto result = receive_message(link);
        // False also when the link closed without a message, which is what the first case expects.
        EXPECT_EQ(result && std::holds_alternative<FileResult>(*result) && !std::get<FileResult>(*result).kept,
                  c.answered_not_kept)
            << c.what;
    }
}

TEST(TransferReceipt, AMessageOutOfOrderIsUnexpected) {
    FakeOfferer offerer;
    auto receiver = receive(offerer.code());
    auto link = offerer.accept();
    // An end message where the offer is due. It is a well-formed message, so what fails the
    // receipt is its place in the exchange.
    ASSERT_TRUE(send_message(link.writer, FileEnd{}));
    EXPECT_TRUE(fails_with(*receiver, "the other phone sent something unexpected"));
}
