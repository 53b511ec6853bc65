// ctest-labels: threads
#include "privacy/hop_tunnel.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/tls_library.hpp"
#include "privacy/proxy.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/proxy_tunnel.hpp"
#include "privacy/relay_route.hpp"
#include "reach/tls_connection.hpp"
#include "support/net.hpp"

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

// Built once on first use. The doubles below serve its certificate and the clients trust its root,
// so both sides must get it from here.
const orva::test::TestCa& test_ca() {
    static const orva::test::TestCa ca = orva::test::TestCa::make();
    return ca;
}

// Trusts the test authority as its given root and ends a stuck handshake after 5 s.
TlsClientSettings trusting_test_ca() {
    TlsClientSettings settings;
    settings.roots_pem = test_ca().ca_pem;
    settings.handshake_limit = 5s;
    return settings;
}

const std::string kFirstToken = "first-hop-token-0123";
// Holds the characters / + and =, so the comparison of request heads also shows that a token is
// sent as it is, without escaping.
const std::string kSecondToken = "second/hop+token=456";

/// One server connection, plain or TLS (the test CA's certificate): reads and writes either way.
class ServerStream {
public:
    ServerStream(int fd, bool tls) : fd_(fd) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // SSL_write uses a plain write on the socket, which raises SIGPIPE when the client has
        // gone and would end the whole test program. Blocking it turns that into an error return,
        // for this thread only.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // A peer that stays silent ends a read after 5 s, so a handler thread doesn't hang on it.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!tls) {
            ready_ = true;
            return;
        }
        start_tls_library();
        context_ = SSL_CTX_new(TLS_server_method());
        // The chain stops at the first step that fails, so ready_ is true only after a completed
        // handshake. What was created up to then is released by the destructor.
        ready_ = context_ != nullptr &&
                 SSL_CTX_use_certificate_chain_file(context_, test_ca().server_cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(context_, test_ca().server_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 (ssl_ = SSL_new(context_)) != nullptr && SSL_set_fd(ssl_, fd) == 1 && SSL_accept(ssl_) == 1;
    }
    // The order matters: the TLS close message needs the open descriptor, so the socket is closed
    // last. SSL_set_fd leaves the descriptor with its caller, hence the explicit close. OpenSSL's
    // error queue belongs to the thread and is emptied so that later calls don't find old errors.
    ~ServerStream() {
        if (ssl_ != nullptr) {
            (void)SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (context_ != nullptr) SSL_CTX_free(context_);
        ERR_clear_error();
        ::close(fd_);
    }
    bool ready() const { return ready_; }
    int fd() const { return fd_; }
    // Bytes that OpenSSL has already taken from the socket and decrypted don't show up in poll, so
    // a loop that polls must ask here first.
    bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
    /// Bytes read, 0 at the end of the stream or on an error.
    int read(char* buffer, int size) {
        // Errors come back negative and are folded to 0, which lets callers treat the end and a
        // failure alike.
        if (ssl_ != nullptr) return std::max(0, SSL_read(ssl_, buffer, size));
        return static_cast<int>(std::max<ssize_t>(0, ::recv(fd_, buffer, static_cast<std::size_t>(size), 0)));
    }
    bool write(std::string_view text) {
        if (ssl_ != nullptr)
            return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
        return orva::test::send_text(fd_, text);
    }
    /// The request head, read byte by byte; empty when the client closed first.
    std::string head() {
        // Stopping right after the blank line leaves the following bytes unread, and in a tunnel
        // they belong to the next layer. At 16384 bytes the loop gives up and returns what it has.
        std::string out;
        char c;
        while (!out.ends_with("\r\n\r\n") && out.size() < 16384) {
            if (read(&c, 1) != 1) return {};
            out.push_back(c);
        }
        return out;
    }

private:
    int fd_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ready_ = false;
};

/// A relay hop on 127.0.0.1: TLS, CONNECT with a bearer token, then the
/// bytes carried to the target's port on 127.0.0.1. Unknown targets get 403, a wrong token 407.
class HopDouble {
public:
    // The map's keys are the text after CONNECT, such as "site.example:443", and its values are
    // local ports. Names therefore need no DNS, and a key's port may differ from the port really
    // used.
    HopDouble(std::string token, std::map<std::string, std::uint16_t> targets)
        : token_(std::move(token)), targets_(std::move(targets)) {}
    std::uint16_t port() const { return server_.port(); }
    // The host is the name that the client checks against the certificate and, for a second hop,
    // the name that the first hop is asked for.
    RelayHop hop(std::string_view host = "127.0.0.1") const {
        return RelayHop{std::string(host), SecretString(token_), port()};
    }
    void set_targets(std::map<std::string, std::uint16_t> targets) {
        // Handler threads look targets up while a test replaces them.
        std::lock_guard lock(mutex_);
        targets_ = std::move(targets);
    }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    int accepted() const { return server_.accepted(); }
    /// Connections that are over: a refused one only once its client has closed it.
    int ended() const { return ended_.load(); }

private:
    void serve(int fd) {
        // carry has destroyed its stream by the time it returns, so ended_ counts a connection
        // after its descriptor is closed. Failed handshakes are counted as well.
        carry(fd);
        ended_.fetch_add(1);
    }
    void carry(int fd) {
        ServerStream stream(fd, true);
        if (!stream.ready()) return;
        std::string head = stream.head();
        if (head.empty()) return;
        std::optional<std::uint16_t> target;
        {
            // The lock covers the shared lists and is released before any network call, so a
            // waiting connection doesn't block heads or set_targets.
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
            // "CONNECT " has 8 characters and the name runs to the next space: "CONNECT
            // site.example:443 HTTP/1.1" gives "site.example:443".
            std::string name = head.substr(8, head.find(' ', 8) - 8);
            if (auto it = targets_.find(name); it != targets_.end()) target = it->second;
        }
        // The line ends are part of the search, so the field must hold this token and nothing
        // more. The token is checked before the target, so a wrong one gets 407 even for an
        // unknown address.
        if (head.find("\r\nProxy-Authorization: Bearer " + token_ + "\r\n") == std::string::npos) {
            stream.write("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
            return wait_for_close(stream);
        }
        // An unknown target and one that can't be reached both give a negative descriptor and
        // hence the same 403.
        int upstream = target ? orva::test::connect_loopback(*target) : -1;
        if (upstream < 0) {
            stream.write("HTTP/1.1 403 Forbidden\r\n\r\n");
            return wait_for_close(stream);
        }
        stream.write("HTTP/1.1 200 Connection established\r\n\r\n");
        char buffer[16384];
        while (true) {
            pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
            // With decrypted bytes waiting, poll is skipped, because the socket itself may be
            // quiet and the bytes would lie there until more arrive. The result fields are still 0
            // then, so that round serves the client side alone.
            if (!stream.pending() && ::poll(fds, 2, 100) <= 0) continue;
            if (stream.pending() || fds[0].revents != 0) {
                int n = stream.read(buffer, sizeof buffer);
                // The end of either side ends both: upstream is closed below and the client's
                // stream by its destructor. In this way a close travels along the whole chain of
                // hops.
                if (n <= 0) break;
                orva::test::send_text(upstream, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            if (fds[1].revents != 0) {
                ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                stream.write(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
        ::close(upstream);
    }
    /// After a refusal the hop keeps the connection until its client closes it (far longer than
    /// the test waits for that).
    static void wait_for_close(ServerStream& stream) {
        // Replaces the 5 s of the stream's constructor. With that shorter limit the hop would end
        // by itself inside the 10 s that the test waits, and a client that forgot to close would
        // go unnoticed.
        timeval limit{60, 0};
        ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c;
        while (stream.read(&c, 1) > 0) {}
    }

    std::string token_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint16_t> targets_;
    std::vector<std::string> heads_;
    std::atomic<int> ended_{0};
    // Declared last because its handler uses the members above: they exist before the first
    // connection can arrive, and the server is destroyed before them.
    orva::test::LoopbackServer server_{[this](int fd) { serve(fd); }};
};

/// The https site behind the hops: one request, one answer naming it.
class SiteDouble {
public:
    std::uint16_t port() const { return server_.port(); }

private:
    static void serve(int fd) {
        ServerStream stream(fd, true);
        if (!stream.ready()) return;
        // The connection stays open for further requests until the client closes it or is silent
        // for 5 s; the proxy test relies on this to ask twice over one tunnel.
        while (true) {
            std::string head = stream.head();
            if (head.empty()) return;
            // "GET " has 4 characters, so "GET /first HTTP/1.1" gives "/first".
            std::string path = head.substr(4, head.find(' ', 4) - 4);
            std::string body = "site says " + path;
            stream.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }
    orva::test::LoopbackServer server_{serve};
};

/// The site's answer to GET `path` over a plain stream that reaches the site.
std::string ask_site(Socket stream, const std::string& path) {
    auto tls = connect_tls_pumped(std::move(stream), "site.example", trusting_test_ca());
    // The error is returned as text, so the caller's comparison fails and prints the reason.
    if (!tls) return "no TLS: " + tls.error().debug();
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: site.example\r\n\r\n";
    orva::test::send_text(tls->fd(), request);
    std::string expected = "site says " + path;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n\r\n";
    // The site doesn't close after its answer, so the number of bytes must be known in advance.
    // For "/first" the body has 16 bytes; the head is built with that length, read along with the
    // body and cut off.
    return orva::test::read_exactly(tls->fd(), head.size() + expected.size(), 10).substr(head.size());
}

class HopRoute : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(test_ca().ca_pem.empty()); }

    // The order of these members is needed: each hop takes the port of what lies behind it, so the
    // site comes first, then hop 2, then hop 1. Hop 1 knows hop 2 as its one target and has no
    // entry for the site.
    SiteDouble site_;
    HopDouble second_{kSecondToken, {{"site.example:443", site_.port()}}};
    HopDouble first_{kFirstToken, {{"localhost:" + std::to_string(second_.port()), second_.port()}}};

    // Hop 2 goes by "localhost" because that is the key under which hop 1 can find it.
    RelayRoute route() const { return RelayRoute{first_.hop(), second_.hop("localhost")}; }
};

}  // namespace

TEST_F(HopRoute, SiteThroughBothHops) {
    auto stream = connect_via_relay_hops(route(), "site.example", 443, trusting_test_ca());
    ASSERT_TRUE(stream.has_value()) << stream.error().debug();
    // The handshake with the site runs inside the tunnel, and its certificate is checked for
    // site.example, so the client reaches the site itself and not a hop posing as it.
    EXPECT_EQ(ask_site(std::move(*stream), "/first"), "site says /first");
    // Hop 1 learns only hop 2; hop 2 learns the site, each with its own token.
    EXPECT_EQ(first_.heads(),
              std::vector<std::string>{"CONNECT localhost:" + std::to_string(second_.port()) +
                                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(second_.port()) +
                                       "\r\nProxy-Authorization: Bearer " + kFirstToken + "\r\n\r\n"});
    EXPECT_EQ(second_.heads(),
              std::vector<std::string>{"CONNECT site.example:443 HTTP/1.1\r\nHost: site.example:443\r\n"
                                       "Proxy-Authorization: Bearer " +
                                       kSecondToken + "\r\n\r\n"});
}

TEST_F(HopRoute, OnlyHttpsSitesAreCarried) {
    // One row has a port other than 443, the others have 443 with a malformed name. The type of
    // the list comes from its first pair, so ports are int here and are cast below.
    for (auto [host, port] : {std::pair{"site.example", 8443}, {"a..example", 443}, {"a b", 443}}) {
        auto stream = connect_via_relay_hops(route(), host, static_cast<std::uint16_t>(port), trusting_test_ca());
        ASSERT_FALSE(stream.has_value()) << host;
        EXPECT_TRUE(stream.error().is_rejected("the relay carries https sites only")) << stream.error().debug();
    }
    // The checks come before any connection, so a refused address isn't shown to a hop.
    EXPECT_EQ(first_.accepted(), 0);
}

TEST_F(HopRoute, EachFailingStepClosesWhatItOpened) {
    struct Case {
        const char* step;
        // A function rather than a finished route, so the route is put together when its row runs.
        std::function<RelayRoute()> route;
        std::string refusal;  // empty: any error
        int first_connections, second_connections;
    };
    // A server that answers in plain http where TLS was expected.
    orva::test::LoopbackServer not_tls([](int fd) {
        orva::test::send_text(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
        ::close(fd);
    });
    auto not_tls_hop = [&](const std::string& token) {
        return RelayHop{"localhost", SecretString(token), not_tls.port()};
    };
    // Hop 1 gets the plain server as a permitted target, so in "hop 2 without TLS" its CONNECT
    // succeeds and the failure lies in the handshake behind it.
    first_.set_targets({{"localhost:" + std::to_string(second_.port()), second_.port()},
                        {"localhost:" + std::to_string(not_tls.port()), not_tls.port()}});
    int closed_port = orva::test::LoopbackServer([](int fd) { ::close(fd); }).port();  // nobody listens now
    std::vector<Case> cases = {
        {"hop 1 unreachable",
         [&] {
             return RelayRoute{
                 RelayHop{"127.0.0.1", SecretString(kFirstToken), static_cast<std::uint16_t>(closed_port)},
                 second_.hop("localhost")};
         },
         "the relay could not be reached", 0, 0},
        {"hop 1 without TLS",
         [&] {
             return RelayRoute{not_tls_hop(kFirstToken), second_.hop("localhost")};
         },
         "the relay's certificate is not valid for its address", 0, 0},
        {"hop 1 refuses its token",
         [&] {
             return RelayRoute{RelayHop{"127.0.0.1", SecretString("wrong-token-wrong-token"), first_.port()},
                               second_.hop("localhost")};
         },
         "a relay hop refused its token", 1, 0},
        {"hop 1 refuses hop 2",
         [&] {
             return RelayRoute{first_.hop(), RelayHop{"localhost", SecretString(kSecondToken), 1}};
         },
         "a relay hop refused that address", 1, 0},
        {"hop 2 without TLS",
         [&] {
             return RelayRoute{first_.hop(), not_tls_hop(kSecondToken)};
         },
         "the relay's certificate is not valid for its address", 1, 0},
        {"hop 2 refuses its token",
         [&] {
             return RelayRoute{first_.hop(),
                               RelayHop{"localhost", SecretString("wrong-token-wrong-token"), second_.port()}};
         },
         "a relay hop refused its token", 1, 1},
    };
    // Measured after the servers have started, so their own descriptors and threads belong to the
    // baseline.
    const auto fds = orva::test::open_fd_count();
    const auto threads = orva::test::thread_count();
    // The counts of the hops are never reset, so the expected values are running totals. Over the
    // rows hop 1 goes 0, 0, 1, 2, 3, 4 and hop 2 stays at 0 until the last row makes it 1.
    int first_seen = 0, second_seen = 0;
    for (const auto& c : cases) {
        auto stream = connect_via_relay_hops(c.route(), "site.example", 443, trusting_test_ca());
        ASSERT_FALSE(stream.has_value()) << c.step;
        if (!c.refusal.empty()) {
            EXPECT_TRUE(stream.error().is_rejected(c.refusal)) << c.step << ": " << stream.error().debug();
        }
        first_seen += c.first_connections;
        second_seen += c.second_connections;
        // Every connection the route opened is closed (the hops see their client go), once: the
        // descriptors and the pump threads are back to where they were.
        EXPECT_TRUE(orva::test::eventually([&] { return first_.ended() == first_seen; }, 10)) << c.step;
        EXPECT_TRUE(orva::test::eventually([&] { return second_.ended() == second_seen; }, 10)) << c.step;
        EXPECT_TRUE(orva::test::eventually([&] { return orva::test::open_fd_count() <= fds; }, 10))
            << c.step << ": " << orva::test::open_fd_count() << " descriptors, " << fds << " before";
        EXPECT_TRUE(orva::test::eventually([&] { return orva::test::thread_count() <= threads; }, 10)) << c.step;
    }
    // The site refusing behind hop 2 is the last step.
    second_.set_targets({});
    auto stream = connect_via_relay_hops(route(), "site.example", 443, trusting_test_ca());
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().is_rejected("a relay hop refused that address"));
    EXPECT_TRUE(orva::test::eventually([&] { return second_.ended() == second_seen + 1; }, 10));
    EXPECT_TRUE(orva::test::eventually([&] { return orva::test::open_fd_count() <= fds; }, 10));
}

TEST(HopTunnel, ReplyHeads) {
    const std::string no_answer = "a relay hop gave no usable answer";
    const std::string next_step = "a relay hop could not reach the next step";
    struct Case {
        std::string reply;
        std::string refusal;  // empty: the tunnel is open
    };
    // An HTTP/1.0 or 1.1 head with the code 200 opens the tunnel, with or without a reason phrase.
    // 407 and 403 have words of their own, and other codes, a missing one or the four-digit 2000
    // mean the next step failed. Another version, or a head without its blank line, is no usable
    // answer.
    std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\nVia: hop\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 200\r\n\r\n", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "a relay hop refused its token"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "a relay hop refused that address"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", next_step},
        {"HTTP/1.1 2000 OK\r\n\r\n", next_step},
        {"HTTP/1.1\r\n\r\n", next_step},
        {"HTTP/2 200\r\n\r\n", no_answer},
        {"\r\n\r\n", no_answer},
        {"HTTP/1.1 200 OK\r\n", no_answer},  // then the hop closes
        {"HTTP/1.1 200 OK\r\n" + std::string(8200, 'x'), no_answer},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::string asked;
        // Each row gets a fresh server that stores the request before replying, so the stored text
        // is complete once the client has read the reply.
        orva::test::LoopbackServer hop([&](int fd) {
            std::string head;
            char ch;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
            {
                std::lock_guard lock(mutex);
                asked = head;
            }
            // The word "after" follows the head directly and stands for the first bytes of the
            // tunnel. A client that read in larger pieces would swallow it, and the check below
            // would miss it.
            orva::test::send_text(fd, c.reply + "after");
            ::shutdown(fd, SHUT_WR);
            ::recv(fd, &ch, 1, 0);
            ::close(fd);
        });
        Socket stream(orva::test::connect_loopback(hop.port()));
        // A bare IPv6 address is given; the expected request shows it in brackets, without which
        // its colons would run into the port.
        auto status = open_hop_tunnel(stream, "::1", 443, SecretString("token-token-token"), 5s);
        if (c.refusal.empty()) {
            ASSERT_TRUE(status.has_value()) << c.reply << ": " << status.error().debug();
            // Nothing after the head was taken from the tunnel.
            EXPECT_EQ(orva::test::read_exactly(stream.fd(), 5, 5), "after") << c.reply;
        } else {
            ASSERT_FALSE(status.has_value()) << c.reply;
            EXPECT_TRUE(status.error().is_rejected(c.refusal)) << c.reply << ": " << status.error().debug();
        }
        // Assigning an empty socket closes the client's side, which lets the handler's last recv
        // return.
        stream = Socket();
        std::lock_guard lock(mutex);
        EXPECT_EQ(
            asked,
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Bearer token-token-token\r\n\r\n");
    }
}

TEST(HopTunnel, SilentHopIsAnIoError) {
    orva::test::LoopbackServer hop([](int fd) {
        char ch;
        ::recv(fd, &ch, 1, MSG_WAITALL);
        ::recv(fd, &ch, 1, 0);
        ::close(fd);
    });
    Socket stream(orva::test::connect_loopback(hop.port()));
    auto status = open_hop_tunnel(stream, "site.example", 443, SecretString("token-token-token"), 100ms);
    ASSERT_FALSE(status.has_value());
    // With no reply at all the error is of the Io kind, unlike the worded rejections in the table
    // above.
    EXPECT_EQ(status.error().kind(), CoreError::Kind::Io);
}

/// The route on the running proxy: a CONNECT goes through both hops; the same route again keeps
/// open tunnels, another route (or none) cuts them.
class ProxyRoute : public HopRoute {
protected:
    void SetUp() override {
        HopRoute::SetUp();
        ProxyOptions options;
        // The proxy is given the credential at its start, so it can be compared with what clients
        // send once a route is set. There are no resolver endpoints and the filter sets are empty,
        // so neither plays a part here.
        options.relay_client_authorization = proxy_authorization_for(kProxyUser, password_);
        proxy_ = start_doh_proxy({{}, ""}, FilterSets{}, new_local_network_rule(), std::move(options)).value();
    }
    // Removing the route cuts the tunnels that are still open while the hops they run through
    // exist.
    void TearDown() override { set_relay_route(proxy_, std::nullopt); }

    /// A tunnel through the proxy, or an invalid socket with the proxy's reply in `reply`; the
    /// page view's credential goes with the request unless another header is given.
    Socket open_tunnel(const std::string& target, std::string* reply = nullptr,
                       std::optional<std::string> header = {}) {
        // No value and an empty string differ: no value sends the right credential, an empty
        // string sends no credential field at all.
        if (!header)
            header = "Proxy-Authorization: " + std::string(proxy_authorization_for(kProxyUser, password_).view());
        Socket socket(orva::test::connect_loopback(proxy_.port));
        std::string extra = header->empty() ? "" : *header + "\r\n";
        orva::test::send_text(socket.fd(),
                              "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extra + "\r\n");
        // Reads as many bytes as the success reply has and no more, since what follows already
        // belongs to the tunnel. When they differ, the rest of the refusal is read up to the
        // close.
        std::string got = orva::test::read_exactly(socket.fd(), kProxyTunnelOpen.size(), 10);
        if (got != kProxyTunnelOpen) {
            if (reply) *reply = got + orva::test::read_until_close(socket.fd(), 4096, 5);
            return Socket();
        }
        return socket;
    }

    // Made anew for each test, as GoogleTest builds a fresh fixture object every time.
    SecretString password_ = new_proxy_password();
    DohProxy proxy_;
};

TEST_F(ProxyRoute, RouteCarriesTunnelsAndItsChangeCutsThem) {
    EXPECT_FALSE(relay_route_is_set(proxy_));
    set_relay_route(proxy_, route(), trusting_test_ca());
    EXPECT_TRUE(relay_route_is_set(proxy_));

    Socket kept = open_tunnel("site.example:443");
    ASSERT_TRUE(kept.valid());
    auto tls = connect_tls_pumped(std::move(kept), "site.example", trusting_test_ca());
    ASSERT_TRUE(tls.has_value()) << tls.error().debug();
    auto ask = [&](const std::string& path) {
        orva::test::send_text(tls->fd(), "GET " + path + " HTTP/1.1\r\nHost: site.example\r\n\r\n");
        std::string body = "site says " + path;
        // The fixed part of the head has 37 bytes: 17 for the status line, 16 for "Content-Length:
        // " and 4 for the line ends. For "/one" the body has 14 bytes and its length 2 digits, so
        // 37 + 2 + 14 = 53 bytes are read.
        return orva::test::read_exactly(tls->fd(), 37 + std::to_string(body.size()).size() + body.size(), 5);
    };
    EXPECT_TRUE(ask("/one").ends_with("site says /one"));
    EXPECT_EQ(proxy_.relayed->load(), 1u);

    // Another port than 443 ends in 502 without a word to any hop.
    std::string reply;
    EXPECT_FALSE(open_tunnel("site.example:8443", &reply).valid());
    // The first 12 characters are the HTTP version and the status code, so the reason phrase and
    // the fields aren't compared.
    EXPECT_TRUE(reply.starts_with(kProxyUnreachable.substr(0, 12))) << reply;
    // The one connection is that of the tunnel opened above.
    EXPECT_EQ(first_.accepted(), 1);
    EXPECT_EQ(proxy_.relay_failures->load(), 1u);

    // The same route again: the tunnel stays.
    set_relay_route(proxy_, route(), trusting_test_ca());
    EXPECT_TRUE(ask("/two").ends_with("site says /two"));

    // Another token for hop 2 is another route: the tunnel made over the old one ends.
    RelayRoute other = route();
    other.second.token = SecretString("another-token-for-hop-2");
    set_relay_route(proxy_, other, trusting_test_ca());
    orva::test::send_text(tls->fd(), "GET /three HTTP/1.1\r\nHost: site.example\r\n\r\n");
    // An empty result means that the connection ended without an answer to the third request.
    EXPECT_EQ(orva::test::read_until_close(tls->fd(), 4096, 10), "");
    // And hop 2 refuses the new token.
    EXPECT_FALSE(open_tunnel("site.example:443", &reply).valid());
    // Both refused tunnels count: the port that isn't carried and the token that hop 2 doesn't
    // accept.
    EXPECT_EQ(proxy_.relay_failures->load(), 2u);

    set_relay_route(proxy_, std::nullopt);
    EXPECT_FALSE(relay_route_is_set(proxy_));
}

TEST_F(ProxyRoute, OnlyThePageViewsCredentialRidesTheHops) {
    set_relay_route(proxy_, route(), trusting_test_ca());
    const std::string right(proxy_authorization_for(kProxyUser, password_).view());
    const std::string wrong(proxy_authorization_for(kProxyUser, new_proxy_password()).view());
    // The rows are no field at all, another password, the right value short of its last character,
    // and the right value under the wrong field name.
    for (const std::string& header :
         {std::string(), "Proxy-Authorization: " + wrong, "Proxy-Authorization: " + right.substr(0, right.size() - 1),
          "Authorization: " + right}) {
        std::string reply;
        EXPECT_FALSE(open_tunnel("site.example:443", &reply, header).valid()) << header;
        // The whole reply is compared, so the four mistakes can't be told apart from the answer.
        EXPECT_EQ(reply, kProxyAuthenticationRequired) << header;
    }
    EXPECT_EQ(first_.accepted(), 0);  // no hop heard of them
    // The field's name in any case, as the engine may write it.
    Socket tunnel = open_tunnel("site.example:443", nullptr, "proxy-authorization:  " + right);
    ASSERT_TRUE(tunnel.valid());
    EXPECT_EQ(ask_site(std::move(tunnel), "/mine"), "site says /mine");
    // Without a route nothing is asked: a local target goes direct as before.
    set_relay_route(proxy_, std::nullopt);
    orva::test::LoopbackServer local([](int fd) { ::close(fd); });
    // Marks localhost as the address the user went to, so that the local-network rule lets the
    // proxy connect to it. The rule is built from the proxy's own members, so the note reaches the
    // running proxy.
    note_top_level_navigation(LocalNetworkRule{proxy_.local_targets_allowed, proxy_.typed_local_host}, "localhost");
    // The empty header sends no credential: it is asked for only while a route is set.
    EXPECT_TRUE(open_tunnel("localhost:" + std::to_string(local.port()), nullptr, "").valid());
}

TEST(ProxyCredential, PasswordsAndTheFieldAsRead) {
    auto a = new_proxy_password(), b = new_proxy_password();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_FALSE(a == b);
    // The value is the Base64 form of user, colon and password. "orva:secret" has 11 bytes, which
    // make 16 characters with one padding sign.
    EXPECT_EQ(proxy_authorization_for("orva", SecretString("secret")).view(), "Basic b3J2YTpzZWNyZXQ=");
    // The field name is found in any case, and the tab before the value and the space after it are
    // trimmed.
    EXPECT_EQ(proxy_authorization_in("CONNECT a:443 HTTP/1.1\r\nHost: a\r\nPROXY-AUTHORIZATION:\tBasic x \r\n\r\n"),
              "Basic x");
    // The search ends at the blank line; a field that comes later is part of the body and doesn't
    // count.
    EXPECT_FALSE(proxy_authorization_in("CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\nProxy-Authorization: Basic x\r\n"));
    // With no credential configured any client is admitted; with one configured, a request without
    // the field is turned away.
    EXPECT_TRUE(proxy_client_admitted(SecretString(), ""));
    EXPECT_FALSE(proxy_client_admitted(SecretString("Basic x"), ""));
}
