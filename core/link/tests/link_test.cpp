// ctest-labels: threads
#include "link/link.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/loopback.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

using Kind = orva::test::TransportKind;

// Keeps both identities beside the links so that a test can compare the static key each side
// learned with the one its peer really holds.
struct LinkedPair {
    LinkIdentity initiator_identity;
    LinkIdentity responder_identity;
    Link initiator;
    Link responder;
};

// Runs a whole handshake over a new transport pair. The responder needs its own thread because
// each side blocks until the other's next message arrives. It borrows `responder_identity` by
// reference, which holds because `accepted.get()` joins the work before the identity is moved out.
LinkedPair linked_pair(Kind kind) {
    auto [a, b] = orva::test::transport_pair(kind);
    auto initiator_identity = *new_link_identity();
    auto responder_identity = *new_link_identity();
    auto accepted = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
        return accept_link(std::move(b), responder_identity.private_key);
    });
    auto connected = connect_link(std::move(a), initiator_identity.private_key);
    auto responder = accepted.get();
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().debug());
    EXPECT_TRUE(responder) << (responder ? "" : responder.error().debug());
    return {std::move(initiator_identity), std::move(responder_identity), std::move(*connected), std::move(*responder)};
}

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class LinkBoth : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, LinkBoth, ::testing::Values(Kind::Pipe, Kind::Tcp), orva::test::TransportKindName());

TEST_P(LinkBoth, BothSidesAgreeOnCodesAndKeysAndTalkBothWays) {
    auto p = linked_pair(GetParam());
    EXPECT_TRUE(std::regex_match(p.initiator.short_code, std::regex("[0-9]{6}")));
    EXPECT_TRUE(std::regex_match(p.initiator.long_code, std::regex("[0-9]{10}")));
    EXPECT_EQ(p.initiator.short_code, p.responder.short_code);
    EXPECT_EQ(p.initiator.long_code, p.responder.long_code);
    EXPECT_EQ(p.initiator.peer_static, p.responder_identity.public_key);
    EXPECT_EQ(p.responder.peer_static, p.initiator_identity.public_key);

    // All six messages are sent before one is read, so they queue in the transport and must come
    // out in order. The two directions run at the same time without disturbing each other's
    // nonces.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(link_send(p.initiator.writer, as_bytes("hello " + std::to_string(i))));
        ASSERT_TRUE(link_send(p.responder.writer, as_bytes("back " + std::to_string(i))));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text_of(*link_recv(p.responder.reader)), "hello " + std::to_string(i));
        EXPECT_EQ(text_of(*link_recv(p.initiator.reader)), "back " + std::to_string(i));
    }
}

// A frame length is 16 bits wide and sealing adds a 16-byte tag, so 65,520 bytes of plaintext
// would need 65,536 and are refused. `kMaxLinkPlaintext` gives exactly 65,535.
TEST_P(LinkBoth, LargestMessageFillsTheLargestFrame) {
    auto p = linked_pair(GetParam());
    SecretBytes big(65520, 0xab);
    EXPECT_EQ(link_send(p.initiator.writer, big).error(), CoreError::format()) << "65,520 bytes";
    big.resize(kMaxLinkPlaintext);
    // Sending from another thread keeps the test from depending on the transport buffering the
    // whole 65,537 bytes, header included, before anyone reads.
    auto sending = std::async(std::launch::async, [&] { return link_send(p.initiator.writer, big); });
    // Reads below the link layer, so the size seen is that of the sealed frame and not of the
    // plaintext.
    auto frame = read_frame(p.responder.reader.transport);
    ASSERT_TRUE(sending.get());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 65535u);
}

TEST_P(LinkBoth, ShutdownWakesBlockedReceive) {
    auto p = linked_pair(GetParam());
    auto receiving = std::async(std::launch::async, [&] { return link_recv(p.responder.reader); });
    // Gives the receive time to block first, so that the shutdown has to wake it. The shutdown
    // goes through the link's own handle while the receive waits on the reader's, and must reach
    // both.
    std::this_thread::sleep_for(50ms);
    transport_shutdown(p.responder.transport);
    // Five seconds is well under the 30-second read timeout, so a receive that merely timed out
    // would not pass.
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(receiving.get().error(), CoreError::io());
}

// Message 1 is a bare 32-byte key with no tag, so differing prologues go unnoticed until the
// initiator tries to open message 2. It fails there with `crypto`, while the responder, waiting
// for message 3, sees the stream end and reports `io`.
TEST_P(LinkBoth, DifferentPrologueFailsFastOnBothSides) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    auto started = std::chrono::steady_clock::now();
    auto accepted = std::async(std::launch::async, [b = std::move(b)]() mutable {
        return accept_link(std::move(b), random_key32(), LinkSettings{.prologue = "orva/link/v1"});
    });
    auto connected = connect_link(std::move(a), random_key32());
    EXPECT_EQ(connected.error(), CoreError::crypto());
    // The initiator let go of its end, so the responder does not sit out its 30 seconds.
    EXPECT_EQ(accepted.get().error(), CoreError::io());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Link, TcpLinkHasNagleOffAndThirtySecondTimeouts) {
    auto p = linked_pair(Kind::Tcp);
    for (const Link* link : {&p.initiator, &p.responder}) {
        int fd = link->transport.socket_fd();
        int nodelay = 0;
        socklen_t length = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_NE(nodelay, 0);
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval tv{};
            // `getsockopt` overwrites the length with the size it wrote, so it is set again for
            // the larger `timeval`.
            length = sizeof tv;
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &tv, &length), 0);
            EXPECT_EQ(tv.tv_sec, 30);
            // The halves' handles share the socket and so its timeouts.
            ASSERT_EQ(::getsockopt(link->reader.transport.socket_fd(), SOL_SOCKET, option, &tv, &length), 0);
            EXPECT_EQ(tv.tv_sec, 30);
        }
    }
}

TEST(Link, SilentPeerFailsTheHandshakeAtTheReadTimeout) {
    auto [a, b] = pipe_pair();
    // Held open for the whole test. If this end were closed, the initiator would see the stream
    // end at once instead of waiting out its timeout.
    Transport silent(std::move(b));
    auto started = std::chrono::steady_clock::now();
    auto link = connect_link(Transport(std::move(a)), random_key32(), LinkSettings{.timeout = 100ms});
    EXPECT_EQ(link.error(), CoreError::io());
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the failure came from the timeout and not from an earlier error;
    // the upper one shows that the 100 ms setting replaced the 30-second default.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
}

TEST(Link, EmptyMessageTravelsAsSixteenByteFrame) {
    auto p = linked_pair(Kind::Pipe);
    ASSERT_TRUE(link_send(p.initiator.writer, {}));
    auto got = link_recv(p.responder.reader);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    ASSERT_TRUE(link_send(p.initiator.writer, {}));
    // The second empty message is taken raw, which shows what the first looked like on the wire:
    // no ciphertext, just the 16-byte tag.
    EXPECT_EQ(read_frame(p.responder.reader.transport)->size(), 16u);
}

// The responder's transport is the pipe end the test uses to replay frames into the
// initiator-to-responder direction after taking them out.
enum class Tamper { Altered, Repeated, Reordered, Dropped };

// Frames carry no number of their own; the reader opens each with the nonce it expects next. A
// changed, repeated, swapped or missing frame therefore fails to open, and the reader then refuses
// whatever follows.
TEST(Link, TamperedFramesFailWithCryptoAndTheReaderStaysBroken) {
    for (auto tamper : {Tamper::Altered, Tamper::Repeated, Tamper::Reordered, Tamper::Dropped}) {
        SCOPED_TRACE(static_cast<int>(tamper));
        auto p = linked_pair(Kind::Pipe);
        const Transport& in = p.responder.reader.transport;
        // Frames written through the initiator's handle arrive at the responder's reader, so the
        // test can put captured frames back into the direction they came from.
        const Transport& replay = p.initiator.transport;
        ASSERT_TRUE(link_send(p.initiator.writer, as_bytes("first")));
        ASSERT_TRUE(link_send(p.initiator.writer, as_bytes("second")));
        // `read_frame` takes the frames off the pipe without opening them, so the reader's nonce
        // still expects `first`.
        Bytes first = *read_frame(in);
        Bytes second = *read_frame(in);
        switch (tamper) {
            case Tamper::Altered:
                first[5] ^= 0x01;
                ASSERT_TRUE(write_frame(replay, first));
                break;
            case Tamper::Repeated:
                ASSERT_TRUE(write_frame(replay, first));
                // The first copy opens and moves the nonce on, so the identical second copy is
                // tried with the wrong one.
                ASSERT_TRUE(write_frame(replay, first));
                ASSERT_EQ(text_of(*link_recv(p.responder.reader)), "first");
                break;
            case Tamper::Reordered:
                // `second` arrives where `first` is expected and fails. `first` is then the next
                // frame waiting, and a reader that had only kept its nonce would open it, so the
                // refusal below must come from a broken state that the reader remembers.
                ASSERT_TRUE(write_frame(replay, second));
                ASSERT_TRUE(write_frame(replay, first));
                break;
            case Tamper::Dropped: ASSERT_TRUE(write_frame(replay, second)); break;
        }
        EXPECT_EQ(link_recv(p.responder.reader).error(), CoreError::crypto());
        // Even a genuine frame is refused from now on.
        ASSERT_TRUE(link_send(p.initiator.writer, as_bytes("third")));
        EXPECT_EQ(link_recv(p.responder.reader).error(), CoreError::crypto());
    }
}

TEST(Link, HostileFramesAfterTheHandshakeAreRefused) {
    struct Case {
        const char* name;
        Bytes raw;  // bytes put on the wire, header included
        CoreError expected;
    };
    // Headers are two bytes, high byte first: 0xff 0xff announces 65,535 bytes, and 0 followed by
    // 40 announces 40.
    Bytes longest(2 + 65535, 0x5a);
    longest[0] = 0xff;
    longest[1] = 0xff;
    Bytes garbage(2 + 40);
    random_bytes(garbage);
    garbage[0] = 0;
    garbage[1] = 40;
    // A frame that arrives whole but cannot be opened is `crypto`, including one too short for the
    // 16-byte tag. A stream that ends inside a header or a body is `io`.
    const Case cases[] = {
        {"length 0", {0, 0}, CoreError::crypto()},
        {"shorter than a tag", {0, 3, 1, 2, 3}, CoreError::crypto()},
        {"garbage", garbage, CoreError::crypto()},
        {"garbage header", Bytes(2 + 40, 0x11), CoreError::io()},  // says 4,369 bytes, has 40
        {"length 65,535 of garbage", longest, CoreError::crypto()},
        {"truncated", {0, 40, 1, 2, 3}, CoreError::io()},
        {"half a header", {0}, CoreError::io()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = linked_pair(Kind::Pipe);
        ASSERT_TRUE(transport_write_all(p.initiator.transport, c.raw));
        // Bytes already written stay readable after the shutdown, so whole frames are still judged
        // by their content. The cut ones meet the end of the stream instead of waiting for the
        // read timeout.
        transport_shutdown(p.initiator.transport);
        auto got = link_recv(p.responder.reader);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected);
    }
}

// The test plays the responder by hand: it takes the initiator's real first message and answers
// with a bad second one.
TEST(Link, HostileHandshakeFramesAreRefusedAndReleaseThePipe) {
    struct Case {
        const char* name;
        Bytes raw;
        CoreError expected;
    };
    // 96 bytes is the right size for message 2, so this case is refused for its content and not
    // its length.
    Bytes garbage(2 + 96, 0x33);
    garbage[0] = 0;
    garbage[1] = 96;
    Bytes longest(2 + 65535, 0x77);
    longest[0] = 0xff;
    longest[1] = 0xff;
    const Case cases[] = {
        {"length 0", {0, 0}, CoreError::crypto()},
        {"garbage second message", garbage, CoreError::crypto()},
        {"length 65,535", longest, CoreError::crypto()},
        {"truncated", {0, 96, 1, 2, 3}, CoreError::io()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = pipe_pair();
        Transport peer(std::move(b));
        auto connecting = std::async(std::launch::async, [a = std::move(a)]() mutable {
            return connect_link(Transport(std::move(a)), random_key32());
        });
        auto first = read_frame(peer);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), 32u);
        ASSERT_TRUE(transport_write_all(peer, c.raw));
        // Only a cut frame needs the stream to end. In the other cases this end stays open, so the
        // initiator has to give up on its own.
        if (c.expected == CoreError::io()) transport_shutdown(peer);
        EXPECT_EQ(connecting.get().error(), c.expected);
        // The failed initiator's end is gone: the peer learns at once.
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(read_frame(peer));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// Drives the responder step by step against a real `connect_link`. With the 2-byte header taken
// off, the bodies are 32, 96 and 64 bytes: a bare key; a key, a sealed key of 48 and a 16-byte
// tag; a sealed key of 48 and a tag.
TEST(Link, HandshakeFramesAre34And98And66Bytes) {
    auto [a, b] = pipe_pair();
    Transport peer(std::move(b));
    auto connecting = std::async(std::launch::async, [a = std::move(a)]() mutable {
        return connect_link(Transport(std::move(a)), random_key32());
    });
    auto responder = *NoiseHandshake::start(NoiseHandshake::Role::Responder, random_key32(), as_bytes(kLinkPrologue));
    Bytes buffer(kNoiseMaxMessage);
    std::uint8_t header[2];

    // Header and body are read separately, not with `read_frame`, so that the header is seen to be
    // part of the count.
    ASSERT_TRUE(transport_read_exact(peer, header));
    Bytes first(get_u16(header));
    ASSERT_TRUE(transport_read_exact(peer, first));
    EXPECT_EQ(2 + first.size(), 34u);
    ASSERT_TRUE(responder.read_message(first, buffer));

    // `write_message` returns how many bytes it put into the much larger `buffer`, and only that
    // part may be sent.
    auto second = *responder.write_message({}, buffer);
    ASSERT_TRUE(write_frame(peer, ByteView(buffer).first(second)));
    EXPECT_EQ(2 + second, 98u);

    ASSERT_TRUE(transport_read_exact(peer, header));
    Bytes third(get_u16(header));
    ASSERT_TRUE(transport_read_exact(peer, third));
    EXPECT_EQ(2 + third.size(), 66u);
    ASSERT_TRUE(responder.read_message(third, buffer));

    auto link = connecting.get();
    ASSERT_TRUE(link);
    // Both ends reach the same handshake hash, so the code can be checked against the hand-driven
    // side without a second link.
    EXPECT_EQ(link->short_code, short_comparison_code(responder.handshake_hash()));
}

// The top nonce value is never used to seal or open a message. The refusal comes before anything
// is written and does not break the writer, which is why it can send again once the nonce is set
// back.
TEST(Link, ExhaustedNoncesAreRefusedWithoutSending) {
    auto p = linked_pair(Kind::Pipe);
    p.initiator.writer.nonce = UINT64_MAX;
    EXPECT_EQ(link_send(p.initiator.writer, as_bytes("x")).error(), CoreError::rejected("nonce exhausted"));
    p.initiator.writer.nonce = 0;
    ASSERT_TRUE(link_send(p.initiator.writer, as_bytes("x")));  // the refused send left no frame
    // A good frame is already waiting, so the refusal comes from the nonce alone.
    p.responder.reader.nonce = UINT64_MAX;
    EXPECT_EQ(link_recv(p.responder.reader).error(), CoreError::rejected("nonce exhausted"));
}

// The length field holds at most 65,535, and 65,536 would wrap to 0 in 16 bits, so the body is
// refused instead of being sent under a wrong length.
TEST(Link, WriteFrameRefusesOversizedBody) {
    auto [a, b] = pipe_pair();
    Transport t(std::move(a));
    EXPECT_EQ(write_frame(t, Bytes(65536)).error(), CoreError::format());
    // No one reads the other end, so this write returns only if the pipe can hold the full 65,537
    // bytes by itself.
    EXPECT_TRUE(write_frame(t, Bytes(65535)));
}

// A failed write may have left part of a frame in the stream, after which the peer could no longer
// find where frames start. Later sends must therefore go on failing.
TEST(Link, FailedWriteLeavesWriterBroken) {
    auto p = linked_pair(Kind::Pipe);
    transport_shutdown(p.responder.transport);
    EXPECT_EQ(link_send(p.initiator.writer, as_bytes("x")).error(), CoreError::io());
    EXPECT_EQ(link_send(p.initiator.writer, as_bytes("y")).error(), CoreError::io());
}

// The short code is the first 4 bytes, high byte first, modulo 10^6, and the long one the first 8
// bytes modulo 10^10, both padded with zeros. With all bits set, 4,294,967,295 gives 967295 and
// 18,446,744,073,709,551,615 gives 3709551615.
TEST(ComparisonCodes, TakeTheLeadingBytesModuloAPowerOfTen) {
    std::array<std::uint8_t, 32> h{};
    h[3] = 0x07;
    EXPECT_EQ(short_comparison_code(h), "000007");
    EXPECT_EQ(long_comparison_code(h), "0064771072");  // 7 * 2^32 = 30,064,771,072
    h.fill(0xff);
    EXPECT_EQ(short_comparison_code(h), "967295");
    EXPECT_EQ(long_comparison_code(h), "3709551615");
}

// The known key pins the digits themselves, while the random keys check that the shape holds: 12
// lower-case hex digits, leading zeros kept, in three groups.
TEST(LinkFingerprint, ThreeGroupsOfFourHexDigits) {
    PublicKey32 key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(link_fingerprint(key), "630d cd29 66c4");
    for (int i = 0; i < 20; ++i) {
        auto fingerprint = link_fingerprint(new_link_identity()->public_key);
        EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"))) << fingerprint;
    }
}

// Stands in for the in-process service: takes local connections and answers each as responder.
struct TestService {
    Sender<Transport> local_connections;
    std::future<Result<Link>> served;
};

// The thread owns the receiving half and serves a single connection. It sits in `recv` until a
// transport arrives or the sending side is gone, so a test must connect before it waits on
// `served`. The key is captured by value because the parameter ends with this function.
TestService start_test_service(Key32 key) {
    auto [sender, receiver] = make_channel<Transport>();
    auto served = std::async(std::launch::async, [receiver = std::move(receiver), key]() mutable -> Result<Link> {
        auto transport = receiver.recv();
        if (!transport) return fail(CoreError::io());
        return accept_link(std::move(*transport), key);
    });
    return {std::move(sender), std::move(served)};
}

// `connect_carry_on_service` makes the pipe itself and passes one end through the channel, so the
// test hands over a sender and not a transport. Matching long codes show that both links come from
// the same handshake.
TEST(CarryOnService, ConnectsOverAPipeToTheService) {
    auto identity = *new_link_identity();
    auto service = start_test_service(identity.private_key);
    auto link = connect_carry_on_service(service.local_connections);
    auto served = service.served.get();
    ASSERT_TRUE(link);
    ASSERT_TRUE(served);
    EXPECT_FALSE(link->transport.is_socket());
    EXPECT_EQ(link->peer_static, identity.public_key);
    EXPECT_EQ(link->long_code, served->long_code);
    ASSERT_TRUE(link_send(link->writer, as_bytes("open")));
    EXPECT_EQ(text_of(*link_recv(served->reader)), "open");
    ASSERT_TRUE(link_send(served->writer, as_bytes("opened")));
    EXPECT_EQ(text_of(*link_recv(link->reader)), "opened");
}

// The test takes the service's place and looks at the pipe end as it comes out of the channel. It
// checks an order: message 1 is written first and the end is handed over second.
TEST(CarryOnService, TheServiceFindsMessageOneWaitingInItsEnd) {
    auto [sender, receiver] = make_channel<Transport>();
    auto connecting = std::async(std::launch::async,
                                 [sender = std::move(sender)]() mutable { return connect_carry_on_service(sender); });
    auto transport = receiver.recv();
    ASSERT_TRUE(transport);
    // Nothing may be waited for: the frame was in the pipe before the end was handed over.
    ASSERT_TRUE(transport_set_read_timeout(*transport, 0ms));
    auto first = read_frame(*transport);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->size(), 32u);
    // Without this the initiator would go on waiting for message 2, and `connecting.get()` with
    // it.
    transport_shutdown(*transport);
    EXPECT_EQ(connecting.get().error(), CoreError::io());
}

// With the receiver already gone the connection cannot even be queued, so the caller gets a
// `rejected` error with a readable reason and not the `io` of a broken pipe.
TEST(CarryOnService, StoppedServiceIsReportedAtOnce) {
    auto [sender, receiver] = make_channel<Transport>();
    { auto stopped = std::move(receiver); }
    auto started = std::chrono::steady_clock::now();
    auto link = connect_carry_on_service(sender);
    EXPECT_EQ(link.error(), CoreError::rejected("the Dozid-Uv service has stopped"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Here the connection is queued before the receiver goes away. Dropping the receiver also drops
// the transport still in its queue, which closes that pipe end and wakes the waiting initiator
// with `io`.
TEST(CarryOnService, ServiceThatStopsWithTheConnectionQueuedFailsAtOnce) {
    auto [sender, receiver] = make_channel<Transport>();
    auto stopping = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
        std::this_thread::sleep_for(100ms);
        // Moved into a local so that it is destroyed when the body returns, however long the
        // closure itself is kept.
        auto stopped = std::move(receiver);  // stops without taking the queued connection
    });
    auto started = std::chrono::steady_clock::now();
    auto link = connect_carry_on_service(sender);
    stopping.get();
    EXPECT_EQ(link.error(), CoreError::io());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace

namespace {

// The responder's static key arrives in message 2, so the initiator can compare it with the pin
// before message 3, which would carry its own static key. On a mismatch it drops the connection
// and reports an error of its own kind.
TEST(LinkPin, TheInitiatorStopsBeforeMessageThreeUnlessTheResponderHasThePinnedKey) {
    auto responder_identity = *new_link_identity();
    PublicKey32 stranger = new_link_identity()->public_key;
    struct Case {
        const char* name;
        std::optional<PublicKey32> pin;
        bool linked;
    };
    const Case cases[] = {
        {"no pin", std::nullopt, true},
        {"the responder's key", responder_identity.public_key, true},
        {"another key", stranger, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = pipe_pair();
        auto accepted = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
            return accept_link(Transport(std::move(b)), responder_identity);
        });
        auto link = connect_link(Transport(std::move(a)), *new_link_identity(), LinkSettings{.responder_pin = c.pin});
        auto responder = accepted.get();
        EXPECT_EQ(link.has_value(), c.linked);
        EXPECT_EQ(responder.has_value(), c.linked);
        // The checks below read `error()`, which only a failed result has.
        if (c.linked) continue;
        EXPECT_TRUE(is_link_pin_mismatch(link.error())) << link.error().debug();
        // The responder saw the stream end where message 3 should have been.
        EXPECT_TRUE(responder.error().is_io()) << responder.error().debug();
    }
}

// Each byte that arrives satisfies a read, so the 30-second timeout would never strike. At one
// byte every 20 ms the announced 65,535-byte body would take over 21 minutes, so only the overall
// deadline can end this handshake.
TEST(LinkDeadline, APeerDrippingBytesIsCutAtTheDeadlineNotAtTheReadTimeout) {
    auto [a, b] = pipe_pair();
    Transport peer(std::move(b));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        std::uint8_t byte = 0xff;  // a frame header of 65,535 bytes, then its body byte by byte
        while (!done && transport_write_all(peer, std::span(&byte, 1))) std::this_thread::sleep_for(20ms);
    });
    auto started = std::chrono::steady_clock::now();
    // Counted from `started`, the same point that `waited` is measured from, so the 300 ms lower
    // bound below is exact.
    LinkSettings settings{.timeout = 30s, .deadline = started + 300ms};
    auto link = accept_link(Transport(std::move(a)), *new_link_identity(), settings);
    auto waited = std::chrono::steady_clock::now() - started;
    // Set before the join, or the dripper could go on looping. It also stops by itself once a
    // write fails because the other end is gone.
    done = true;
    dripper.join();
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().is_io());
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
}

// The deadline covers the handshake alone. If it stayed on the transport, or left a shortened read
// timeout behind, a receive begun later would be cut off.
TEST(LinkDeadline, TheDeadlineEndsWithTheHandshake) {
    auto [a, b] = pipe_pair();
    LinkSettings settings{.deadline = std::chrono::steady_clock::now() + 200ms};
    auto accepted = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
        return accept_link(Transport(std::move(b)), *new_link_identity(), settings);
    });
    auto initiator = connect_link(Transport(std::move(a)), *new_link_identity(), settings);
    auto responder = accepted.get();
    ASSERT_TRUE(initiator && responder);
    std::this_thread::sleep_for(300ms);  // past the handshake's deadline
    // The receive starts first and has to block for about 100 ms, so the test covers a real wait
    // after the deadline and not just a read of bytes already there.
    auto answer = std::async(std::launch::async, [&] { return link_recv(responder->reader); });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(link_send(initiator->writer, as_bytes("late")));
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(text_of(*got), "late");
}

}  // namespace

namespace {

/// Runs one handshake against `accept_link` with `reserve`, the initiator driven by hand, and
/// gives the responder's ephemeral key as message 2 carried it.
PublicKey32 handshake_with_reserve(const LinkIdentity& responder_identity, EphemeralReserve& reserve) {
    auto [a, b] = pipe_pair();
    auto accepted = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
        return accept_link(Transport(std::move(b)), responder_identity, reserve);
    });
    Transport peer(std::move(a));
    // The initiator is driven by hand because a finished `Link` does not expose the peer's
    // ephemeral key.
    auto initiator = *NoiseHandshake::start(NoiseHandshake::Role::Initiator, random_key32(), as_bytes(kLinkPrologue));
    Bytes buffer(kNoiseMaxMessage);
    PublicKey32 ephemeral{};
    auto first = initiator.write_message({}, buffer);
    EXPECT_TRUE(first && write_frame(peer, ByteView(buffer).first(*first)));
    auto second = read_frame(peer);
    EXPECT_TRUE(second && second->size() >= 32);
    // Message 2 begins with the responder's ephemeral key in the clear, so it is copied straight
    // from the frame without opening it.
    if (second && second->size() >= 32) std::copy_n(second->begin(), 32, ephemeral.begin());
    EXPECT_TRUE(second && initiator.read_message(*second, buffer));
    auto third = initiator.write_message({}, buffer);
    EXPECT_TRUE(third && write_frame(peer, ByteView(buffer).first(*third)));
    // The responder returns only after message 3, so this has to come after the write above. It
    // also means that `reserve` is no longer in use here once the function returns.
    auto link = accepted.get();
    EXPECT_TRUE(link) << (link ? "" : link.error().debug());
    EXPECT_TRUE(initiator.finished());
    return ephemeral;
}

// The reserve starts empty, so the first handshake has to manage without a stored key. Finding it
// ready after each one shows that a successful `accept_link` stores a new key before it returns.
TEST(EphemeralReserve, EachHandshakeLeavesAFreshKeyForTheNextAndNoKeyServesTwice) {
    auto identity = *new_link_identity();
    EphemeralReserve reserve;
    EXPECT_FALSE(reserve.ready());
    std::vector<PublicKey32> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(handshake_with_reserve(identity, reserve));
        EXPECT_TRUE(reserve.ready()) << "handshake " << i;
    }
    // Sorting puts equal keys side by side, so one `adjacent_find` is enough to spot a repeat.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an ephemeral key served twice";
}

TEST(EphemeralReserve, TakingEmptiesItAndAFailedHandshakeLeavesNothingBehind) {
    EphemeralReserve reserve;
    reserve.refill();
    ASSERT_TRUE(reserve.ready());
    auto first = reserve.take();
    EXPECT_FALSE(reserve.ready());
    // Taking from an empty reserve still gives a usable key, made on the spot, and not the one
    // handed out before.
    EXPECT_NE(reserve.take().public_key, first.public_key);
    EXPECT_EQ(first.public_key, x25519_public_key(first.private_key));

    // A handshake that fails at message 1 has taken the key and made none.
    reserve.refill();
    auto [a, b] = pipe_pair();
    ASSERT_TRUE(write_frame(Transport(a.clone()), Bytes(5, 0)));  // too short for a key
    // No second thread is needed: the 5-byte message is already in the pipe and `accept_link`
    // fails on it without waiting for more. `a` stays open throughout, since only a clone was
    // handed to the temporary transport.
    auto link = accept_link(Transport(std::move(b)), *new_link_identity(), reserve);
    EXPECT_EQ(link.error(), CoreError::crypto());
    EXPECT_FALSE(reserve.ready());
}

// Four threads race to take and refill the one slot. A thread that finds it empty must make its
// own key, and two must never get the same stored one, so the 12 handshakes have to show 12
// different keys.
TEST(EphemeralReserve, ResponderThreadsSharingOneReserveNeverShareAKey) {
    auto identity = *new_link_identity();
    EphemeralReserve reserve;
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    // Declared after `identity` and `reserve`, which the threads use by reference. Futures from
    // `std::async` wait when destroyed, so the threads are done before either object goes away,
    // even on an early exit.
    std::vector<std::future<std::vector<PublicKey32>>> runs;
    for (int t = 0; t < kThreads; ++t) {
        runs.push_back(std::async(std::launch::async, [&] {
            std::vector<PublicKey32> keys;
            for (int i = 0; i < kEach; ++i) keys.push_back(handshake_with_reserve(identity, reserve));
            return keys;
        }));
    }
    std::vector<PublicKey32> seen;
    for (auto& run : runs) {
        auto keys = run.get();
        seen.insert(seen.end(), keys.begin(), keys.end());
    }
    ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an ephemeral key served twice";
}

}  // namespace
