// The link against dissononce, an independent Noise implementation, over loopback TCP.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/link.hpp"
#include "crypto/noise.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"
#include "support/noise_vectors.hpp"
#include "base/text.hpp"

// POSIX leaves this declaration to the program. posix_spawn gets it so that the peer runs with the
// test's own environment.
extern char** environ;

using namespace orva::core;
using orva::test::from_hex;

namespace {

// Without ORVA_SOURCE_DIR the path is relative, so the tests must then run from the top of the
// source tree.
std::string peer_script() {
    const char* root = std::getenv("ORVA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/interop/noise_peer.py";
}

/// The peer program, its standard output read line by line.
class Peer {
public:
    // Failures are not reported here: without a pipe out_ stays null, and without a child the pipe
    // ends at once, so line() gives empty text and the caller's first field() fails the test.
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", peer_script()});
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 loses the close-on-exec flag, so the child keeps its standard
        // output while both original pipe ends close when python3 starts.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        // The pointers borrow the strings in args, which must not change or move until the spawn
        // is done.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // With the parent's write end closed, the child holds the last one, so reading ends when
        // the child exits instead of blocking forever.
        out_ = ::fdopen(fds[0], "r");
    }
    ~Peer() {
        // A child already reaped by wait() has pid_ -1 and is not signalled, as its number may
        // belong to another process by then.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_) std::fclose(out_);
    }

    /// The next line without its line feed; empty at the end.
    std::string line() {
        // A line of more than 255 characters would come back in pieces, so the peer's lines must
        // stay shorter.
        char buffer[256];
        if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return {};
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    /// The value after "<word> " of the next line, which must start with that word.
    std::string field(const std::string& word) {
        // For field("port"), the line "port 4711" gives "4711". A wrong word only records a
        // failure and the test goes on; a line no longer than the word gives empty text, so
        // callers check the value before they use it.
        auto text = line();
        EXPECT_EQ(text.substr(0, word.size() + 1), word + " ") << text;
        return text.size() > word.size() ? text.substr(word.size() + 1) : "";
    }

    // Blocks until the child exits and returns its exit code, or -1 when a signal ended it.
    // Resetting pid_ keeps the destructor from waiting a second time.
    int wait() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// What both directions must carry: the peer's two messages, then our messages and its answers.
void exchange(Link& link, const LinkIdentity& identity, Peer& peer) {
    // The fields must be read in the order the peer prints them: hash, codes, local, remote.
    auto hash = from_hex(peer.field("hash"));
    ASSERT_EQ(hash.size(), 32u);
    std::array<std::uint8_t, 32> h{};
    std::copy(hash.begin(), hash.end(), h.begin());
    EXPECT_EQ(link.short_code, short_comparison_code(h));
    EXPECT_EQ(link.long_code, long_comparison_code(h));
    // The peer's own reading of the codes.
    EXPECT_EQ(peer.field("codes"), link.short_code + " " + link.long_code);
    // Each side's key is compared with what the other side learned from the handshake, so the
    // names cross: the peer's "local" is our peer_static.
    EXPECT_EQ(peer.field("local"), hex_lower(link.peer_static));
    EXPECT_EQ(peer.field("remote"), hex_lower(identity.public_key));

    auto hello = link_recv(link.reader);
    ASSERT_TRUE(hello);
    EXPECT_EQ(text_of(*hello), "hello from dissononce");
    auto largest = link_recv(link.reader);
    ASSERT_TRUE(largest);
    ASSERT_EQ(largest->size(), kMaxLinkPlaintext);
    // 251 is prime, so the pattern never lines up with blocks of a power of two, and a lost or
    // swapped block would show.
    for (std::size_t i = 0; i < largest->size(); ++i) ASSERT_EQ((*largest)[i], i % 251) << i;

    Bytes random(kMaxLinkPlaintext);
    random_bytes(random);
    // The sizes cover both ends of the range: nothing at all, a short text and the largest
    // plaintext one message may hold.
    const std::vector<Bytes> messages = {Bytes{}, to_bytes("ping from orva"), random};
    for (const auto& message : messages) {
        ASSERT_TRUE(link_send(link.writer, message));
        auto answer = link_recv(link.reader);
        ASSERT_TRUE(answer);
        // The digest proves that the peer decrypted the same bytes; for the empty message the
        // answer is "got 0 " and the digest of no bytes.
        EXPECT_EQ(text_of(*answer), "got " + std::to_string(message.size()) + " " + hex_lower(sha256(message)));
    }
    ASSERT_TRUE(link_send(link.writer, as_bytes("bye")));
    auto bye = link_recv(link.reader);
    ASSERT_TRUE(bye);
    EXPECT_EQ(text_of(*bye), "bye");
    // Only after answering "bye" does the peer exit, so waiting any earlier would block.
    EXPECT_EQ(peer.wait(), 0);
}

TEST(NoiseInterop, OurInitiatorWithDissononceResponder) {
    Peer peer({"responder"});
    auto port = peer.field("port");
    // Checked first because std::stoi throws on empty text.
    ASSERT_FALSE(port.empty());
    auto socket = orva::test::connect_loopback(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(socket.valid());
    auto identity = *new_link_identity();
    auto link = connect_link_tcp(std::move(socket), identity);
    ASSERT_TRUE(link) << link.error().debug();
    exchange(*link, identity, peer);
}

TEST(NoiseInterop, OurResponderWithDissononceInitiator) {
    // Here the listener comes first, since the peer needs its port as an argument.
    auto listener = orva::test::LoopbackListener::open();
    Peer peer({"initiator", std::to_string(listener.port)});
    auto socket = listener.accept();
    ASSERT_TRUE(socket.valid());
    auto identity = *new_link_identity();
    auto link = accept_link(Transport(std::move(socket)), identity.private_key);
    ASSERT_TRUE(link) << link.error().debug();
    exchange(*link, identity, peer);
}

// In the XX pattern the initiator learns the responder's static key from message two and sends its
// own in message three. A pin that does not match must therefore end the handshake between the
// two.
TEST(NoiseInterop, AStrangerNeverReceivesMessageThreeAndSoNeverOurStaticKey) {
    for (bool pinned_to_it : {false, true}) {
        SCOPED_TRACE(pinned_to_it ? "pinned to its key" : "pinned to another key");
        Peer peer({"pinned-responder"});
        auto port = peer.field("port");
        ASSERT_FALSE(port.empty());
        auto key = from_hex(peer.field("local"));
        ASSERT_EQ(key.size(), 32u);
        // A fresh random key stands for the wrong pin; the peer's real key overwrites it only in
        // the second round.
        PublicKey32 pin = new_link_identity()->public_key;
        if (pinned_to_it) std::copy(key.begin(), key.end(), pin.begin());
        auto socket = orva::test::connect_loopback(static_cast<std::uint16_t>(std::stoi(port)));
        ASSERT_TRUE(socket.valid());
        auto link = connect_link_tcp(std::move(socket), *new_link_identity(), LinkSettings{.responder_pin = pin});
        EXPECT_EQ(link.has_value(), pinned_to_it);
        if (!pinned_to_it) {
            EXPECT_TRUE(is_link_pin_mismatch(link.error())) << link.error().debug();
        }
        // The peer's own report is the evidence: our error alone would not show that nothing had
        // been sent.
        EXPECT_EQ(peer.line(), pinned_to_it ? "message 3" : "no message 3");
        EXPECT_EQ(peer.wait(), 0);
    }
}

TEST(NoiseInterop, HandshakeHashesOfThePublishedVectorsMatchDissononce) {
    auto vectors = orva::test::noise_xx_vectors();
    ASSERT_GE(vectors.size(), 4u);
    // The peer reads the same vector file and prints one hash per vector, so the loop must take
    // the vectors in file order.
    Peer peer({"vector-hashes", orva::test::noise_vectors_path()});
    for (auto& v : vectors) {
        auto prologue = from_hex(v["prologue"]);
        auto key = [&](const char* name) { return Key32(ByteView(from_hex(v[name]))); };
        // Fixed ephemeral keys make the handshake repeatable; random ones would give another hash
        // on each run, with nothing to compare.
        auto initiator = *NoiseHandshake::start_with_ephemeral_for_testing(NoiseHandshake::Role::Initiator,
                                                                           key("init_static"),
                                                                           key("gen_init_ephemeral"), prologue);
        auto responder = *NoiseHandshake::start_with_ephemeral_for_testing(NoiseHandshake::Role::Responder,
                                                                           key("resp_static"),
                                                                           key("gen_resp_ephemeral"), prologue);
        Bytes message(kNoiseMaxMessage);
        Bytes payload(kNoiseMaxMessage);
        for (int i = 0; i < 3; ++i) {
            // The sides take turns: the initiator writes messages 0 and 2, the responder message
            // 1.
            auto& writer = i % 2 == 0 ? initiator : responder;
            auto& reader = i % 2 == 0 ? responder : initiator;
            auto length = writer.write_message(from_hex(v["msg_" + std::to_string(i) + "_payload"]), message);
            ASSERT_TRUE(length);
            // The buffer has the maximum size and is reused, so only the first *length bytes
            // belong to this message.
            ASSERT_TRUE(reader.read_message(ByteView(message).first(*length), payload));
        }
        EXPECT_EQ(peer.field("hash"), hex_lower(initiator.handshake_hash()));
    }
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
