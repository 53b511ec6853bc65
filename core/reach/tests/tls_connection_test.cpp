// ctest-labels: threads
#include "reach/tls_connection.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "crypto/tls_library.hpp"
#include "reach/relay_request.hpp"
#include "reach/tcp_connect.hpp"
#include "reach/tls_pump.hpp"
#include "support/interactive_process.hpp"
#include "support/net.hpp"
#include "support/relay_double.hpp"

namespace orva::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const test::TestCa& test_ca() {
    static const test::TestCa ca = test::TestCa::make();
    return ca;
}

TlsClientSettings trusting_test_ca() {
    TlsClientSettings settings;
    settings.roots_pem = test_ca().ca_pem;
    settings.handshake_limit = 5s;
    return settings;
}

Socket connect_to(std::uint16_t port) {
    auto socket = tcp_connect(IpAddress::v4(127, 0, 0, 1), port, 2000ms);
    return socket ? std::move(*socket) : Socket();
}

/// `openssl s_server` for one connection, with its messages printed (-msg), so the test sees
/// which records it received.
struct SServer {
    test::InteractiveProcess process;
    std::uint16_t port = 0;

    explicit SServer(const char* version)
        : process({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", test_ca().server_cert.string(), "-key",
                   test_ca().server_key.string(), "-naccept", "1", "-msg", version}) {
        if (!process.wait_for("ACCEPT 127.0.0.1:")) return;
        auto text = process.output();
        port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("ACCEPT 127.0.0.1:") + 17)));
    }
    /// A TLS connection to it through the pumps, as its user sees it.
    Result<Socket> connect() { return connect_tls_pumped(connect_to(port), "127.0.0.1", trusting_test_ca()); }
};

std::string read_some(const Socket& socket, std::size_t count) { return test::read_exactly(socket.fd(), count, 10); }

bool threads_back_to(std::size_t count) {
    return test::eventually([&] { return test::thread_count() <= count; }, 10);
}

class TlsVersions : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsVersions, BytesBothWaysThroughThePumps) {
    SServer server(GetParam());
    ASSERT_NE(server.port, 0);
    const auto threads = test::thread_count();
    auto socket = server.connect();
    ASSERT_TRUE(socket.has_value()) << socket.error().debug() << server.process.output();
    EXPECT_EQ(test::thread_count(), threads + 3);

    ASSERT_TRUE(test::send_text(socket->fd(), "hello from the caller\n"));
    EXPECT_TRUE(server.process.wait_for("hello from the caller")) << server.process.output();
    ASSERT_TRUE(server.process.write("hello from the server\n"));
    EXPECT_EQ(read_some(*socket, 22), "hello from the server\n");

    *socket = Socket();
    EXPECT_TRUE(threads_back_to(threads));
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersions, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param + 1); });

TEST(TlsPump, AKeyUpdateIsAnsweredAtOnceAndTheStreamGoesOn) {
    SServer server("-tls1_3");
    auto socket = server.connect();
    ASSERT_TRUE(socket.has_value()) << socket.error().debug();
    ASSERT_TRUE(test::send_text(socket->fd(), "first\n"));
    ASSERT_TRUE(server.process.wait_for("first"));

    // "K": the server updates its keys and asks for ours; the reply goes out before the caller
    // writes anything more.
    ASSERT_TRUE(server.process.write("K\n"));
    EXPECT_TRUE(server.process.wait_for("<<< TLS 1.3, Handshake [length 0005], KeyUpdate")) << server.process.output();

    ASSERT_TRUE(server.process.write("after the update\n"));
    EXPECT_EQ(read_some(*socket, 17), "after the update\n");
    ASSERT_TRUE(test::send_text(socket->fd(), "second\n"));
    EXPECT_TRUE(server.process.wait_for("second")) << server.process.output();
}

TEST(TlsPump, TheCallerClosingSendsTheClosingAlertAndEndsEveryPump) {
    SServer server("-tls1_3");
    const auto threads = test::thread_count();
    auto socket = server.connect();
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(test::send_text(socket->fd(), "bye\n"));
    ASSERT_TRUE(server.process.wait_for("bye"));
    *socket = Socket();
    EXPECT_TRUE(server.process.wait_for("<<< TLS 1.3, Alert [length 0002], warning close_notify"))
        << server.process.output();
    EXPECT_TRUE(server.process.wait_for("DONE")) << server.process.output();
    EXPECT_TRUE(threads_back_to(threads));
}

TEST(TlsPump, TheServerClosingGivesAllItsDataThenTheEnd) {
    SServer server("-tls1_2");
    const auto threads = test::thread_count();
    auto socket = server.connect();
    ASSERT_TRUE(socket.has_value());
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + " of the server's stream\n";
    ASSERT_TRUE(server.process.write(lines));
    EXPECT_EQ(read_some(*socket, lines.size()), lines);
    // "Q" on a line of its own (a read of its own, so not after the lines above): close and stop.
    ASSERT_TRUE(server.process.write("Q\n"));
    auto started = Clock::now();
    EXPECT_EQ(test::read_until_close(socket->fd(), 1 << 20, 10), "");
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(threads_back_to(threads));
}

TEST(TlsPump, AServerThatDiesMidStreamEndsTheStreamAndThePumps) {
    const auto threads = test::thread_count();
    {
        SServer server("-tls1_3");
        auto socket = server.connect();
        ASSERT_TRUE(socket.has_value());
        std::string chunk(60'000, 'z');
        ASSERT_TRUE(server.process.write(chunk + "\n"));
        EXPECT_EQ(read_some(*socket, 1000), std::string(1000, 'z'));
        server.process.kill();
        auto rest = test::read_until_close(socket->fd(), 1 << 20, 10);
        EXPECT_LE(rest.size(), chunk.size());
        // Writes after the end fail instead of raising SIGPIPE or blocking.
        EXPECT_TRUE(test::eventually([&] { return ::send(socket->fd(), "x", 1, MSG_NOSIGNAL) < 0; }, 10));
    }
    EXPECT_TRUE(threads_back_to(threads));
}

/// A TLS server that completes the handshake and then reads nothing until it goes.
struct StalledServer {
    std::atomic<bool> release{false};
    test::LoopbackServer server{[this](int fd) {
        sigset_t pipe_signal;  // OpenSSL writes with write(): EPIPE, not SIGPIPE, if the client went
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        start_tls_library();  // as the program does: no OpenSSL clean-up at exit under the pumps
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, test_ca().server_cert.c_str());
        SSL_CTX_use_PrivateKey_file(context, test_ca().server_key.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        (void)SSL_accept(ssl);
        while (!release) std::this_thread::sleep_for(10ms);
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    }};
    ~StalledServer() { release = true; }
};

TEST(TlsPump, AServerThatStopsReadingPushesBackOnTheCaller) {
    const auto threads = test::thread_count();
    {
        StalledServer server;
        auto socket = connect_tls_pumped(connect_to(server.server.port()), "localhost", trusting_test_ca());
        ASSERT_TRUE(socket.has_value()) << socket.error().debug();
        timeval limit{1, 0};
        ::setsockopt(socket->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string block(65'536, 'b');
        std::size_t written = 0;
        while (written < (64u << 20)) {
            ssize_t n = ::send(socket->fd(), block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // The pumps hold a little over 1 MiB; the rest waits in the sockets' own buffers.
        EXPECT_LT(written, 64u << 20);
        EXPECT_GT(written, kTlsInFlightLimit);
    }
    // The stalled server closes: the writer stops, and the local reader's wait ends with it.
    EXPECT_TRUE(threads_back_to(threads));
}

/// A listener that accepts and then either says nothing or closes once it has read something.
struct MuteServer {
    test::LoopbackServer server;
    explicit MuteServer(bool close_after_hello)
        : server([close_after_hello](int fd) {
              if (close_after_hello) {
                  char buffer[512];
                  (void)::recv(fd, buffer, sizeof buffer, 0);
              } else {
                  test::read_until_close(fd, 1 << 16, 5);
              }
              ::close(fd);
          }) {}
};

TEST(TlsHandshake, EveryFailureIsTheCertificateRefusal) {
    constexpr auto refused = CoreError::rejected("the relay's certificate is not valid for its address");
    test::RelayDouble relay(test::RelayDouble::Mode::Tls, &test_ca());
    MuteServer mute(false);
    MuteServer closing(true);
    TlsClientSettings quick = trusting_test_ca();
    quick.handshake_limit = 300ms;
    struct Case {
        const char* what;
        std::uint16_t port;
        const char* host;
        TlsClientSettings settings;
    };
    const Case cases[] = {
        {"a name the certificate does not hold", relay.port(), "other.example", trusting_test_ca()},
        {"an IP address the certificate does not hold", relay.port(), "127.0.0.2", trusting_test_ca()},
        {"a certificate outside the built-in roots", relay.port(), "127.0.0.1", TlsClientSettings{}},
        {"no answer to the hello", mute.server.port(), "127.0.0.1", quick},
        {"closed during the handshake", closing.server.port(), "127.0.0.1", quick},
    };
    for (const auto& c : cases) {
        auto started = Clock::now();
        auto result = connect_tls_pumped(connect_to(c.port), c.host, c.settings);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), refused) << c.what;
        EXPECT_LT(Clock::now() - started, 3s) << c.what;
    }
}

TEST(TlsHandshake, AHostThatIsNoServerNameIsNotARelayAddress) {
    for (const char* host : {"", "bad_host", "-lead.example", "trail-.example", "a..b", "dot.", "sp ace"}) {
        auto result = connect_tls_pumped(Socket(), host, trusting_test_ca());
        ASSERT_FALSE(result.has_value()) << host;
        EXPECT_TRUE(result.error().is_rejected("not a relay address")) << host;
    }
}

TEST(TlsHandshake, AnIpServerIsSentNoServerNameAndADnsServerIs) {
    test::RelayDouble relay(test::RelayDouble::Mode::Tls, &test_ca());
    relay.script({test::RelayAnswer::status(503), test::RelayAnswer::status(503)});
    RelayDialSettings settings;
    settings.tls = trusting_test_ca();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto result = meet_at_relay("https://" + host + ":" + std::to_string(relay.port()), RelayId{}, nullptr, 0, 1s,
                                    settings);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is_rejected("the relay is busy")) << host << ": " << result.error().debug();
    }
    EXPECT_EQ(relay.tls_server_names(), (std::vector<std::string>{"", "localhost"}));
}

TEST(HttpsRelay, TwoDevicesMeetThroughTls) {
    test::RelayDouble relay(test::RelayDouble::Mode::Tls, &test_ca());
    RelayDialSettings settings;
    settings.tls = trusting_test_ca();
    RelayId id;
    id.fill(0x5a);
    std::optional<Result<Socket>> first;
    std::thread waiter([&] { first = meet_at_relay(relay.address(), id, nullptr, 0, 10s, settings); });
    ASSERT_TRUE(relay.wait_for_requests(1));
    auto second = meet_at_relay(relay.address(), id, nullptr, 0, 10s, settings);
    waiter.join();
    ASSERT_TRUE(second.has_value()) << second.error().debug();
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE(test::send_text(second->fd(), "over tls"));
    EXPECT_EQ(read_some(**first, 8), "over tls");

    auto refused = meet_at_relay(relay.address(), id, nullptr, 0, 1s);  // the built-in roots only
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_rejected("the relay's certificate is not valid for its address"));
}

}  // namespace
}  // namespace orva::core
