// ctest-labels: threads
#include "privacy/proxy.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "privacy/proxy_peer.hpp"
#include "privacy/proxy_request.hpp"
#include "privacy/proxy_tunnel.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

using namespace orva::core;
using namespace std::chrono_literals;
using orva::test::connect_loopback;
using orva::test::read_until_close;
using orva::test::send_text;

namespace {

const char* kNames = R"({"names": {
    "site.example.": {"A": [["198.18.0.1", 300]]},
    "public.example.": {"A": [["198.18.0.2", 300]]},
    "private.example.": {"A": [["10.0.0.5", 300]]},
    "mixed.example.": {"A": [["192.168.1.1", 300], ["198.18.0.3", 300]]}
}})";

// Built on the first call and shared by the tests. The resolver's certificate and the CA that
// SetUp hands to the proxy must come from the same instance, or the proxy could not verify the
// resolver.
const orva::test::TestCa& test_ca() {
    static orva::test::TestCa ca = orva::test::TestCa::make();
    return ca;
}

// One resolver serves every ProxyTest. Its constructor calls test_ca(), so the CA is complete
// first and, statics being destroyed in reverse order, outlives the resolver.
orva::test::FakeResolver& fake_resolver() {
    static orva::test::FakeResolver resolver(test_ca(), kNames);
    return resolver;
}

int connect_to(const IpAddress& address, std::uint16_t port) {
    sockaddr_storage target;
    socklen_t length = make_socket_address(address, port, target);
    int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Stands in for the internet: "public" addresses lead to loopback servers, loopback
/// addresses are connected for real, everything else fails. Every attempt is recorded.
struct FakeInternet {
    // Guards both containers below. The connect hook reads the routes and adds attempts while the
    // proxy works, at the same time as the test's own thread may look at them.
    std::mutex mutex;
    std::map<std::string, std::uint16_t> routes;
    std::vector<std::string> attempts;

    // Returns a copy, so a test can compare the list without holding the lock while the hook adds
    // to it.
    std::vector<std::string> attempted() {
        std::lock_guard lock(mutex);
        return attempts;
    }
    void route(const std::string& address, std::uint16_t port) {
        std::lock_guard lock(mutex);
        routes[address] = port;
    }
};

// Owns the socket and closes it on the way out. The loop ends when the peer finishes sending (recv
// gives 0), on an error, or when the reply can't be sent. Bytes received before a half-close are
// therefore still echoed before the connection closes, which the tunnel tests rely on.
void echo(int fd) {
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_text(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
}

/// Reads one request head and answers "ok"; keeps the heads it saw.
struct RecordingHttpServer {
    std::mutex mutex;
    std::vector<std::string> heads;
    // Declared last so that it is built after the mutex and the list its handler writes to, and is
    // destroyed before them.
    orva::test::LoopbackServer server;

    explicit RecordingHttpServer(bool ipv6 = false)
        : server(
              [this](int fd) {
                  // Read one byte at a time so that nothing past the blank line is taken. If the
                  // peer closes early, the unfinished head is still recorded.
                  std::string head;
                  char c;
                  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
                  {
                      // The head is stored before the reply goes out. A client that has read "ok"
                      // can therefore call seen() at once and find its request there, as the tests
                      // do without waiting.
                      std::lock_guard lock(mutex);
                      heads.push_back(head);
                  }
                  send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                  ::close(fd);
              },
              ipv6) {}
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return heads;
    }
};

class ProxyTest : public ::testing::Test {
protected:
    // Starts a fresh proxy for each test whose outgoing connections run through the hook below, so
    // no test leaves the machine. Names are still looked up through the proxy's resolver client,
    // which talks to the shared fake resolver.
    void SetUp() override {
        ASSERT_FALSE(test_ca().ca_pem.empty());
        ProxyOptions options;
        // Short enough to let HeadLimitsAndTimeOuts wait for it in full, twice, without slowing
        // the run.
        options.client_read_limit = 400ms;
        options.connect_limit = 2s;
        // The hook holds its own shared pointer and does not capture the fixture. The proxy
        // outlives the test object, so a captured `this` would dangle.
        auto internet = internet_;
        options.connect = [internet](const IpAddress& address, std::uint16_t port,
                                     std::chrono::milliseconds) -> Result<int> {
            std::string text = ip_address_text(address);
            // Zero stands for "nowhere to go". It stays zero for a public address without a route
            // and turns into a failure below.
            std::uint16_t target_port = 0;
            IpAddress target = address;
            {
                std::lock_guard lock(internet->mutex);
                internet->attempts.push_back(text + " " + std::to_string(port));
                auto it = internet->routes.find(text);
                if (it != internet->routes.end()) {
                    target = IpAddress::v4(127, 0, 0, 1);
                    target_port = it->second;
                } else if (!is_public_ip(address)) {
                    target_port = port;
                }
            }
            if (target_port == 0 || (target.is_v6 ? target != *parse_ip_address("::1") : target.bytes[0] != 127)) {
                return fail(CoreError::io());
            }
            // Done after the lock is released, because connecting can block and other connections
            // need the routes meanwhile. On success the socket belongs to the proxy.
            int fd = connect_to(target, target_port);
            if (fd < 0) return fail(CoreError::io());
            return fd;
        };
        // The entry with the leading dot covers evil.example and the names below it; the other one
        // is a plain name. The proxy also gets rule_, and later note_top_level_navigation calls on
        // the fixture's rule_ take effect in the running proxy, so both handles share one state.
        proxy_ = start_doh_proxy({{fake_resolver().endpoint()}, test_ca().ca_pem},
                                 parse_blocklist("phish .evil.example\nphish exact.example\n"), rule_, options)
                     .value();
        // Taken once the proxy is up, so its own lasting threads belong to the baseline that
        // TearDown compares with.
        threads_at_start_ = orva::test::thread_count();
    }
    /// The proxy lives on with its accept thread, but a connection the test made may still be
    /// ending on its own thread: the test is over once that thread is gone too, so nothing of it
    /// runs on into the process's end (where a thread cut off mid-way leaves its TLS state to
    /// LeakSanitizer).
    void TearDown() override {
        EXPECT_TRUE(orva::test::eventually([&] { return orva::test::thread_count() <= threads_at_start_; }))
            << orva::test::thread_count() << " threads, " << threads_at_start_ << " when the proxy had started";
    }

    /// Sends `request` and gives everything the proxy sends until it closes.
    std::string exchange(std::string_view request) {
        // Meant for requests that the proxy answers and then closes, such as refusals and plain
        // HTTP. An opened tunnel stays open after its reply, so use open_tunnel for that.
        int fd = connect_loopback(proxy_.port);
        EXPECT_GE(fd, 0);
        send_text(fd, request);
        std::string reply = read_until_close(fd);
        ::close(fd);
        return reply;
    }

    /// Opens a tunnel; the socket after the 39-byte reply, or -1 with the reply in `reply`.
    int open_tunnel(const std::string& target, std::string* reply = nullptr, std::string_view extra = "") {
        int fd = connect_loopback(proxy_.port);
        // `extra` travels in the same send as the head, so the proxy can receive it together with
        // the head, before it has answered.
        send_text(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + std::string(extra));
        // Reads no further than the length of the success reply, which leaves the first tunnel
        // bytes in the socket for the test. A refusal is longer (64 bytes against 39), so on
        // failure `reply` holds only its beginning.
        std::string got = orva::test::read_exactly(fd, kProxyTunnelOpen.size());
        if (reply) *reply = got;
        if (got != kProxyTunnelOpen) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Shared with the connect hook, which may still use it after the fixture is gone.
    std::shared_ptr<FakeInternet> internet_ = std::make_shared<FakeInternet>();
    LocalNetworkRule rule_ = new_local_network_rule();
    DohProxy proxy_;
    std::size_t threads_at_start_ = 0;
};

}  // namespace

// Checks that an accepted host comes back in lower case, without brackets and with IPv6 in its
// short form, while a trailing dot is kept. A refused request must leave the host empty and the
// port 0, so no half-parsed target can leak out.
TEST(ProxyRequestParsing, ConnectForms) {
    struct Case {
        std::string_view head;
        ProxyRequest::Kind kind;
        std::string host;
        std::uint16_t port;
    };
    using K = ProxyRequest::Kind;
    std::vector<Case> cases = {
        {"CONNECT Site.Example:443 HTTP/1.1\r\n\r\n", K::Connect, "site.example", 443},
        {"CONNECT site.example.:8443 HTTP/1.0\r\nHost: x\r\n\r\n", K::Connect, "site.example.", 8443},
        {"CONNECT [0:0:0:0:0:0:0:1]:8080 HTTP/1.1\r\n\r\n", K::Connect, "::1", 8080},
        {"CONNECT 10.0.0.1:22 HTTP/1.1\r\n\r\n", K::Connect, "10.0.0.1", 22},
        {"CONNECT site.example HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT site.example:0 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT site.example:65536 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT site.example:-1 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"connect site.example:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT site.example:443 HTTP/2\r\n\r\n", K::Refused, "", 0},
        {"CONNECT  site.example:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT site.example:443 HTTP/1.1 \r\n\r\n", K::Refused, "", 0},
        {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT [1.2.3.4]:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT a_b..c:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT caf\xc3\xa9.example:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
        {"CONNECT x\xff:443 HTTP/1.1\r\n\r\n", K::Refused, "", 0},
    };
    for (const auto& c : cases) {
        auto request = parse_proxy_request(c.head);
        EXPECT_EQ(request.kind, c.kind) << c.head;
        EXPECT_EQ(request.host, c.host) << c.head;
        EXPECT_EQ(request.port, c.port) << c.head;
    }
}

TEST(ProxyRequestParsing, PlainHttpRewrite) {
    // Covers the rewriting rules in one request. Header names match in any letter case, but
    // "Connection " with a space before the colon is a different name and stays. A line without a
    // colon is passed on as it is, and so are the bytes behind the head.
    auto request = parse_proxy_request(
        "GET http://127.0.0.1:8080/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Connection: keep-alive\r\n"
        "CONNECTION: upgrade\r\nKeep-Alive: 5\r\nproxy-authorization: Basic x\r\nAccept: */*\r\n"
        "Connection : stays (the name is not trimmed)\r\nNoColon\r\n\r\nbody bytes");
    ASSERT_EQ(request.kind, ProxyRequest::Kind::PlainHttp);
    EXPECT_EQ(request.host, "127.0.0.1");
    EXPECT_EQ(request.port, 8080);
    // Four headers are gone: Proxy-Connection, CONNECTION, Keep-Alive and proxy-authorization. A
    // single "Connection: close" is added as the last header, so the upstream ends the connection
    // after its reply.
    EXPECT_EQ(request.forwarded,
              "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n"
              "Connection : stays (the name is not trimmed)\r\nNoColon\r\nConnection: close\r\n\r\nbody bytes");

    struct Case {
        std::string_view head;
        std::string host;
        std::uint16_t port;
        std::string_view request_line;
    };
    // Without a port the target is 80. The forwarded path must begin with a slash, so "?x=1"
    // becomes "/?x=1" and a bare authority becomes "/". The second row ends its request line with
    // a lone \n, yet the forwarded line ends in \r\n. public.example parses fine here: whether a
    // host is local is decided later, not by the parser.
    std::vector<Case> cases = {
        {"GET http://[::1] HTTP/1.1\r\n\r\n", "::1", 80, "GET / HTTP/1.1\r\n"},
        {"GET http://[::1]:81/a HTTP/1.0\n\n\r\n\r\n", "::1", 81, "GET /a HTTP/1.0\r\n"},
        {"POST http://localhost?x=1 HTTP/1.1\r\n\r\n", "localhost", 80, "POST /?x=1 HTTP/1.1\r\n"},
        {"GET http://LocalHost#f HTTP/1.1\r\n\r\n", "localhost", 80, "GET /#f HTTP/1.1\r\n"},
        {"GET http://public.example/ HTTP/1.1\r\n\r\n", "public.example", 80, "GET / HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_proxy_request(c.head);
        ASSERT_EQ(parsed.kind, ProxyRequest::Kind::PlainHttp) << c.head;
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_TRUE(parsed.forwarded.starts_with(c.request_line)) << parsed.forwarded;
    }
    for (std::string_view refused :
         {"GET /x HTTP/1.1\r\n\r\n", "GET https://public.example/ HTTP/1.1\r\n\r\n",
          "GET HTTP://public.example/ HTTP/1.1\r\n\r\n", "get http://a.example/ HTTP/1.1\r\n\r\n",
          "G3T http://a.example/ HTTP/1.1\r\n\r\n", "GET http://a.example/ HTTP/2.0\r\n\r\n",
          "GET http://a.example:0/ HTTP/1.1\r\n\r\n", "GET http://a.example:/ HTTP/1.1\r\n\r\n",
          "GET http:// HTTP/1.1\r\n\r\n", "GET http://a.example/  HTTP/1.1\r\n\r\n",
          "CONNECT http://a.example/ HTTP/1.1\r\n\r\n", " http://a.example/ HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(parse_proxy_request(refused).kind, ProxyRequest::Kind::Refused) << refused;
    }
}

TEST(ProxyRequestParsing, HostsAndHeaders) {
    // Brackets mark an IPv6 literal. They are removed and the address is written in its short
    // lower-case form, so different spellings of one address compare equal later.
    EXPECT_EQ(normalize_connect_host("[0:0::1]"), "::1");
    EXPECT_EQ(normalize_connect_host("[FE80::A]"), "fe80::a");
    EXPECT_EQ(normalize_connect_host("[]"), std::nullopt);
    EXPECT_EQ(normalize_connect_host("["), std::nullopt);
    // Not an address (leading zeros), so only a name, which the resolvers will not know.
    EXPECT_EQ(parse_ip_address("192.168.001.1"), std::nullopt);
    EXPECT_EQ(normalize_connect_host("192.168.001.1"), "192.168.001.1");
    EXPECT_EQ(normalize_connect_host("192.168.1.1"), "192.168.1.1");
    EXPECT_EQ(normalize_connect_host("WWW.Example.COM."), "www.example.com.");
    EXPECT_EQ(normalize_connect_host(""), std::nullopt);
    for (std::string_view name : {"Connection", "PROXY-CONNECTION", "keep-alive", "Proxy-Authorization"}) {
        EXPECT_TRUE(is_hop_by_hop_header(name)) << name;
    }
    // The name has to match as a whole: "Connection " with its trailing space is not taken for
    // Connection. Upgrade and TE are not in the set either.
    for (std::string_view name : {"Upgrade", "TE", "Connection ", "Host"})
        EXPECT_FALSE(is_hop_by_hop_header(name)) << name;
}

TEST(ProxyPeers, ReadsTheKernelSocketTable) {
    // Addresses are printed as a 32-bit word in the machine's byte order, so on a little-endian
    // machine 0100007F reads backwards as 127.0.0.1. Ports are plain hex: 9C40 is 40000 and 1F90
    // is 8080. The uid column is decimal. The heading and the garbage line yield no row, which
    // leaves two.
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 123 1\n"
        "   1: 0200007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 124 1\n"
        "garbage line\n";
    auto rows = parse_tcp_table(table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ip_address_text(rows[0].local), "127.0.0.1");
    EXPECT_EQ(rows[0].local_port, 0x9c40);
    EXPECT_EQ(rows[0].remote_port, 8080);
    EXPECT_EQ(rows[0].state, 1u);
    EXPECT_EQ(rows[0].uid, 1000u);
    EXPECT_EQ(ip_address_text(rows[1].local), "127.0.0.2");
    const char* table6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 0000000000000000FFFF00000100007F:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
        "00:00000000 00000000  1001        0 1 1\n";
    auto rows6 = parse_tcp_table(table6);
    ASSERT_EQ(rows6.size(), 1u);
    EXPECT_EQ(ip_address_text(rows6[0].local), "::ffff:127.0.0.1");
    EXPECT_EQ(ip_address_text(rows6[0].remote), "::1");
    EXPECT_EQ(rows6[0].uid, 1001u);
}

TEST(ProxyPeers, FindsTheOwnerOfALoopbackSocket) {
    // The handler keeps its end open until the client closes, so the connection is still
    // established while its owner is looked up.
    orva::test::LoopbackServer server([](int fd) {
        read_until_close(fd);
        ::close(fd);
    });
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // The kernel picked the client's port on connect, so it has to be asked for. Address and port
    // together identify the client's row in the socket table.
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    auto self = from_socket_address(mine).value();
    auto loopback = IpAddress::v4(127, 0, 0, 1);
    // The peer's own address and port come first, then the end it is connected to. The call after
    // this one asks with a port that is one too high, and the answer must be empty rather than a
    // near match.
    EXPECT_EQ(loopback_peer_uid(self.first, self.second, loopback, server.port()), ::geteuid());
    // The other end of the same connection is not a peer socket of ours.
    EXPECT_EQ(loopback_peer_uid(loopback, server.port(), self.first, static_cast<std::uint16_t>(self.second + 1)),
              std::nullopt);
    ::close(fd);
}

TEST_F(ProxyTest, RefusalsAreByteExact) {
    // The sizes are pinned as well as the contents. open_tunnel depends on the 39 when it decides
    // how much to read.
    ASSERT_EQ(kProxyRefused.size(), 64u);
    ASSERT_EQ(kProxyUnreachable.size(), 66u);
    ASSERT_EQ(kProxyTunnelOpen.size(), 39u);
    // Three kinds of refusal share one reply: malformed request lines, plain HTTP to something
    // that is not an allowed local host, and names on the blocklist. A client can't tell them
    // apart from the bytes it gets.
    for (std::string_view request :
         {"CONNECT public.example HTTP/1.1\r\n\r\n", "CONNECT public.example:0 HTTP/1.1\r\n\r\n",
          "connect public.example:443 HTTP/1.1\r\n\r\n", "CONNECT public.example:443 HTTP/2\r\n\r\n",
          "CONNECT  public.example:443 HTTP/1.1\r\n\r\n", "GET http://public.example/ HTTP/1.1\r\n\r\n",
          "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT evil.example:443 HTTP/1.1\r\n\r\n",
          "CONNECT a.b.EVIL.example.:443 HTTP/1.1\r\n\r\n", "CONNECT exact.example:443 HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(exchange(request), kProxyRefused) << request;
    }
    // Only the last three requests hit the blocklist, and one of those differs from its entry in
    // letter case, extra labels and a trailing dot. The others are refused without touching this
    // counter.
    EXPECT_EQ(proxy_.phishing_blocked->load(), 3u);
    EXPECT_TRUE(internet_->attempted().empty());
}

TEST_F(ProxyTest, TunnelToAPublicNameThroughTheResolver) {
    orva::test::LoopbackServer site(echo);
    internet_->route("198.18.0.2", site.port());
    std::string reply;
    // The extra text arrives right behind the head. If the proxy passed it on, the echo server
    // would send it back ahead of "ping" and the next read would see "NOT ".
    int fd = open_tunnel("public.example:443", &reply, "NOT FORWARDED");
    ASSERT_GE(fd, 0) << reply;
    send_text(fd, "ping");
    EXPECT_EQ(orva::test::read_exactly(fd, 4), "ping");
    ::shutdown(fd, SHUT_WR);
    // The half-close has to travel through the proxy to the echo server, which then closes; that
    // close has to come back. An empty result also shows that no stray bytes were left in the
    // tunnel.
    EXPECT_EQ(read_until_close(fd), "");
    ::close(fd);
    EXPECT_EQ(internet_->attempted(), std::vector<std::string>{"198.18.0.2 443"});
    EXPECT_EQ(proxy_.lookups->load(), 1u);
}

TEST_F(ProxyTest, NoAddressOrOnlyPrivateAddressesGive502) {
    EXPECT_EQ(exchange("CONNECT nowhere.example:443 HTTP/1.1\r\n\r\n"), kProxyUnreachable);
    // A name counts as recently resolved even though its lookup gave no address.
    EXPECT_TRUE(resolved_recently(proxy_, "nowhere.example"));
    EXPECT_EQ(exchange("CONNECT private.example:443 HTTP/1.1\r\n\r\n"), kProxyUnreachable);
    EXPECT_TRUE(internet_->attempted().empty());  // 10.0.0.5 is never tried
    orva::test::LoopbackServer site(echo);
    internet_->route("198.18.0.3", site.port());
    int fd = open_tunnel("mixed.example:443");
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(internet_->attempted(), std::vector<std::string>{"198.18.0.3 443"});
    // A public address that does not answer.
    EXPECT_EQ(exchange("CONNECT 198.18.0.99:443 HTTP/1.1\r\n\r\n"), kProxyUnreachable);
}

TEST_F(ProxyTest, LocalTargetsOnlyWhileAllowed) {
    orva::test::LoopbackServer local6(echo, true);
    std::string target = "[::1]:" + std::to_string(local6.port());
    EXPECT_EQ(exchange("CONNECT " + target + " HTTP/1.1\r\n\r\n"), kProxyRefused);
    EXPECT_EQ(exchange("CONNECT localhost:" + std::to_string(local6.port()) + " HTTP/1.1\r\n\r\n"), kProxyRefused);
    // The page's address need not be the target's. While any local page is shown, other local
    // targets such as ::1 open up too.
    note_top_level_navigation(rule_, "192.168.1.1");  // the page shown is local
    int fd = open_tunnel(target);
    ASSERT_GE(fd, 0);
    send_text(fd, "six");
    EXPECT_EQ(orva::test::read_exactly(fd, 3), "six");
    ::close(fd);
    // localhost tries 127.0.0.1 first, then ::1.
    int by_name = open_tunnel("localhost:" + std::to_string(local6.port()));
    EXPECT_GE(by_name, 0);
    ::close(by_name);
    auto attempts = internet_->attempted();
    // The two refusals at the top made no attempt. Entry 0 is the tunnel to the ::1 literal;
    // entries 1 and 2 come from the name localhost, where the first failed and the second
    // connected.
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_EQ(attempts[1], "127.0.0.1 " + std::to_string(local6.port()));
    EXPECT_EQ(attempts[2], "::1 " + std::to_string(local6.port()));
    // The rule is consulted for each new request, so moving to a public page shuts local targets
    // again without restarting the proxy.
    note_top_level_navigation(rule_, "public.example");
    EXPECT_EQ(exchange("CONNECT " + target + " HTTP/1.1\r\n\r\n"), kProxyRefused);
}

TEST_F(ProxyTest, PlainHttpGoesOnlyToAllowedLocalHosts) {
    RecordingHttpServer upstream;
    std::string request = "GET http://127.0.0.1:" + std::to_string(upstream.server.port()) +
                          "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\nkeep-alive: 300\r\n"
                          "Accept: text/html\r\n\r\n";
    // Refused because no local page has been noted yet. The upstream must not have seen even a
    // connection's worth of data, which the next line checks.
    EXPECT_EQ(exchange(request), kProxyRefused);
    EXPECT_TRUE(upstream.seen().empty());
    note_top_level_navigation(rule_, "localhost");
    std::string reply = exchange(request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok"));
    // The refused request and the allowed one are identical, so a count of one proves that only
    // the second went through.
    ASSERT_EQ(upstream.seen().size(), 1u);
    EXPECT_EQ(upstream.seen()[0],
              "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
    // A public name is refused even now, and no phishing check applies to plain http.
    EXPECT_EQ(exchange("GET http://public.example/ HTTP/1.1\r\n\r\n"), kProxyRefused);
    EXPECT_EQ(proxy_.phishing_blocked->load(), 0u);
}

TEST_F(ProxyTest, PlainHttpToIpv6LoopbackWithoutPort) {
    // Port 80 on ::1 cannot be borrowed here, so check where the proxy tries to go.
    note_top_level_navigation(rule_, "localhost");
    // The URL has no port, so 80 is used. The hook really connects to ::1 here, since the address
    // is not public and has no route; the expected reply therefore needs a machine where nothing
    // listens on port 80 of ::1.
    EXPECT_EQ(exchange("GET http://[::1] HTTP/1.1\r\n\r\n"), kProxyUnreachable);
    EXPECT_EQ(internet_->attempted(), std::vector<std::string>{"::1 80"});
}

TEST_F(ProxyTest, RelayRoute) {
    orva::test::LoopbackServer hop(echo);
    std::vector<std::string> asked;
    std::mutex mutex;
    {
        // The proxy reads the route while serving connections, so it is replaced under the same
        // mutex.
        std::lock_guard lock(proxy_.relay_route->mutex);
        // Takes the place of direct connecting for public targets. It gets the host name
        // unresolved and must return a connected socket or an error; here down.example plays a hop
        // that can't be reached.
        proxy_.relay_route->route = [&, port = hop.port()](std::string_view host, std::uint16_t target) -> Result<int> {
            std::lock_guard asked_lock(mutex);
            asked.push_back(std::string(host) + ":" + std::to_string(target));
            if (host == "down.example") return fail(CoreError::io());
            return connect_loopback(port);
        };
    }
    int fd = open_tunnel("site.example:443");
    ASSERT_GE(fd, 0);
    send_text(fd, "hop");
    EXPECT_EQ(orva::test::read_exactly(fd, 3), "hop");
    ::close(fd);
    EXPECT_EQ(exchange("CONNECT down.example:443 HTTP/1.1\r\n\r\n"), kProxyUnreachable);
    // Each tunnel counts once, as relayed or as failed: site.example went through and down.example
    // did not.
    EXPECT_EQ(proxy_.relayed->load(), 1u);
    EXPECT_EQ(proxy_.relay_failures->load(), 1u);
    EXPECT_EQ(proxy_.lookups->load(), 0u);  // names are never resolved for the hops
    // A local target goes direct even with a route set.
    orva::test::LoopbackServer local(echo);
    note_top_level_navigation(rule_, "localhost");
    int direct = open_tunnel("localhost:" + std::to_string(local.port()));
    EXPECT_GE(direct, 0);
    ::close(direct);
    std::lock_guard lock(mutex);
    // localhost is missing from the list, which proves that the local target bypassed the route.
    EXPECT_EQ(asked, (std::vector<std::string>{"site.example:443", "down.example:443"}));
}

TEST_F(ProxyTest, LiveTunnelsAreRegistered) {
    orva::test::LoopbackServer site(echo);
    internet_->route("198.18.0.1", site.port());
    int fd = open_tunnel("site.example:443");
    ASSERT_GE(fd, 0);
    int registered = -1;
    {
        std::lock_guard lock(proxy_.live_connections->mutex);
        ASSERT_EQ(proxy_.live_connections->sockets.size(), 1u);
        // This is the proxy's end of the client connection, valid here because proxy and test
        // share a process. It is shut down and not closed: the proxy still owns the descriptor,
        // and closing it here would let its number be reused while the proxy is using it.
        registered = proxy_.live_connections->sockets.begin()->second;
        // What a route change does: shut every live client socket down.
        ::shutdown(registered, SHUT_RDWR);
    }
    EXPECT_EQ(read_until_close(fd), "");
    ::close(fd);
    // The entry is removed by the connection's own thread some time after the client sees the end,
    // so the test polls for it.
    EXPECT_TRUE(orva::test::eventually([&] {
        std::lock_guard lock(proxy_.live_connections->mutex);
        return proxy_.live_connections->sockets.empty();
    }));
    EXPECT_EQ(proxy_.next_connection_id->load(), 1u);
}

TEST_F(ProxyTest, HeadLimitsAndTimeOuts) {
    // One byte over the limit with no end of head in sight: the connection is dropped without a
    // reply.
    EXPECT_EQ(exchange(std::string(8193, 'a')), "");
    std::string head = "GET http://public.example/ HTTP/1.1\r\nX: ";
    // Pads the head to exactly the limit. The text so far is 40 bytes and the ending takes 4,
    // which leaves 8148 for the filler: 40 + 8148 + 4 = 8192.
    head += std::string(8192 - head.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 8192u);
    EXPECT_EQ(exchange(head), kProxyRefused);  // read in full, then refused
    // A client that sends nothing, or an unfinished head, is dropped without a reply.
    for (std::string_view start : {"", "CONNECT site.example:443 HTTP/1.1\r\n"}) {
        int fd = connect_loopback(proxy_.port);
        send_text(fd, start);
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(read_until_close(fd), "");
        auto waited = std::chrono::steady_clock::now() - began;
        // The limit is 400 ms, but the clock here starts after the proxy may already have begun
        // waiting, so the lower bound leaves some slack.
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 5s);
        ::close(fd);
    }
}

TEST(ProxyLoop, SlowDripClientsAreCutAtTheHeadDeadline) {
    // Both ends of each connection live in this process, so filling every slot can exceed the
    // usual soft limit on open files. It is raised to the hard limit, which needs no privilege.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ProxyOptions options;
    // Far above the head limit below, so a client cut after about 1.5 s can only have met the
    // deadline for the whole head.
    options.client_read_limit = 10s;
    options.head_limit = 1500ms;
    auto proxy = start_doh_proxy({{}, ""}, {}, new_local_network_rule(), options).value();
    // Every slot is taken by a client that sends one byte of its head every 100 ms: each read
    // comes well within the read limit, so only the deadline for the whole head ends them.
    struct Drip {
        // Set to -1 once the proxy has ended the connection. `held` is only filled in at that
        // moment.
        int fd;
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::duration held{};
        std::string received;
    };
    std::vector<Drip> drips;
    for (std::size_t i = 0; i < kMaxProxyConnections; ++i) {
        int fd = connect_loopback(proxy.port);
        ASSERT_GE(fd, 0) << i;
        drips.push_back({fd, std::chrono::steady_clock::now(), {}, {}});
    }
    std::string_view head = "CONNECT public.example:443 HTTP/1.1\r\nHost: public.example:443\r\n\r\n";
    std::size_t open = drips.size();
    auto give_up = std::chrono::steady_clock::now() + 10s;
    for (std::size_t sent = 0; open > 0 && std::chrono::steady_clock::now() < give_up; ++sent) {
        for (auto& drip : drips) {
            // The index runs over the head without its last four bytes and then starts again. The
            // head is 65 bytes long, so it cycles through 0 to 60 and the closing blank line is
            // never sent. MSG_NOSIGNAL keeps a send to an already closed connection from killing
            // the test with SIGPIPE.
            if (drip.fd >= 0) ::send(drip.fd, &head[sent % (head.size() - 4)], 1, MSG_NOSIGNAL);
        }
        std::vector<pollfd> waiting;
        // One entry per drip, finished ones included, so index i means the same in both vectors.
        // poll ignores negative descriptors and reports nothing for them.
        for (const auto& drip : drips) waiting.push_back({drip.fd, POLLIN, 0});
        ::poll(waiting.data(), waiting.size(), 100);
        for (std::size_t i = 0; i < drips.size(); ++i) {
            auto& drip = drips[i];
            if (drip.fd < 0 || !(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char bytes[256];
            ssize_t n = ::recv(drip.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) {
                drip.received.append(bytes, static_cast<std::size_t>(n));
                continue;
            }
            // Nothing to read after all, so the connection is still alive. Zero means the proxy
            // closed it, and other errors, such as a reset, count as an end too.
            if (n < 0 && errno == EAGAIN) continue;
            drip.held = std::chrono::steady_clock::now() - drip.began;
            ::close(drip.fd);
            drip.fd = -1;
            --open;
        }
    }
    for (const auto& drip : drips) {
        EXPECT_LT(drip.fd, 0) << "still open after 10 s";
        if (drip.fd >= 0) ::close(drip.fd);
        EXPECT_EQ(drip.received, "");
        // The lower bound sits just under the 1500 ms deadline and would catch a proxy that drops
        // slow clients early. The upper one stays well below the 10 s read limit.
        EXPECT_GE(drip.held, 1400ms);
        EXPECT_LT(drip.held, 5s);
    }
    // The slots are free again: a normal client is served.
    EXPECT_TRUE(orva::test::eventually([&] {
        int fd = connect_loopback(proxy.port);
        send_text(fd, "GET /origin-form HTTP/1.1\r\n\r\n");
        std::string reply = read_until_close(fd);
        ::close(fd);
        return reply == kProxyRefused;
    }));
}

TEST_F(ProxyTest, PeersOnOtherLoopbackAddressesAreServed) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage source;
    socklen_t length = make_socket_address(IpAddress::v4(127, 0, 0, 2), 0, source);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), length), 0);
    sockaddr_storage target;
    length = make_socket_address(IpAddress::v4(127, 0, 0, 1), proxy_.port, target);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), length), 0);
    send_text(fd, "CONNECT evil.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_until_close(fd), kProxyRefused);
    ::close(fd);
    // A dual-stack client socket reaching the IPv4 listener through the mapped address.
    int dual = connect_to(*parse_ip_address("::ffff:127.0.0.1"), proxy_.port);
    // The client's socket is IPv6, so Linux lists it in the IPv6 table under mapped addresses,
    // while the proxy's listener sees an IPv4 peer. The refusal for evil.example shows that the
    // owner was matched all the same, since a stranger would get no reply.
    ASSERT_GE(dual, 0);
    send_text(dual, "CONNECT evil.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_until_close(dual), kProxyRefused);
    ::close(dual);
}

TEST_F(ProxyTest, OtherUsersAreTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A child process that becomes "nobody" and asks for a tunnel; exit code 0 means it was
    // closed without a reply, 1 that it got a reply.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to go first, because after setuid the process no longer has the right to
        // change it. Codes 3 and 2 mark a failed setup and so can't pass for the expected 0. _exit
        // skips the cleanup that the child inherited from the test runner.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = connect_loopback(proxy_.port);
        if (fd < 0) ::_exit(2);
        send_text(fd, "CONNECT evil.example:443 HTTP/1.1\r\n\r\n");
        pollfd p{fd, POLLIN, 0};
        char c;
        ::_exit(::poll(&p, 1, 10'000) == 1 && ::recv(fd, &c, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // evil.example is on the blocklist, yet nothing was counted: the stranger was turned away
    // before the request was judged.
    EXPECT_EQ(proxy_.phishing_blocked->load(), 0u);
    // The owner's own connection is served.
    EXPECT_EQ(exchange("CONNECT evil.example:443 HTTP/1.1\r\n\r\n"), kProxyRefused);
}

TEST_F(ProxyTest, CurlThroughTheProxyForHttps) {
    const auto& ca = test_ca();
    // Port 0 makes openssl choose a free port and print it in its "ACCEPT " line, which also tells
    // that it is ready.
    orva::test::BackgroundProcess site({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                        ca.server_cert.string(), "-key", ca.server_key.string(), "-www"},
                                       "ACCEPT ");
    ASSERT_TRUE(site.running());
    auto port = static_cast<std::uint16_t>(std::stoi(site.ready_line.substr(site.ready_line.rfind(':') + 1)));
    internet_->route("198.18.0.1", port);
    std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy_.port);
    // curl resolves nothing itself: it sends the name in the CONNECT and then does TLS with the
    // site through the tunnel. A zero exit code therefore also means that the site's certificate
    // matched site.example.
    auto result = orva::test::run_process({"curl", "-sS", "--max-time", "20", "-x", proxy_address, "--cacert",
                                           ca.ca_cert.string(), "https://site.example/"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("s_server"), std::string::npos) << result.out;
    EXPECT_EQ(internet_->attempted(), std::vector<std::string>{"198.18.0.1 443"});

    // Straight to a local site while the page shown is local.
    note_top_level_navigation(rule_, "localhost");
    result = orva::test::run_process({"curl", "-sS", "--max-time", "20", "-x", proxy_address, "--cacert",
                                      ca.ca_cert.string(), "https://localhost:" + std::to_string(port) + "/"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("s_server"), std::string::npos) << result.out;

    // A phishing host: curl sees the proxy refuse the tunnel.
    result = orva::test::run_process({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_connect}",
                                      "-x", proxy_address, "https://login.evil.example/"});
    // %{http_connect} prints the status of the proxy's answer to the CONNECT. The exit code is not
    // checked, since curl reports a refused tunnel as an error.
    EXPECT_EQ(result.out, "403");
}

TEST_F(ProxyTest, CurlThroughTheProxyForPlainHttp) {
    RecordingHttpServer upstream;
    std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy_.port);
    std::string url = "http://127.0.0.1:" + std::to_string(upstream.server.port()) + "/page?q=1";
    auto refused = orva::test::run_process({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                            "-x", proxy_address, url});
    EXPECT_EQ(refused.out, "403");
    note_top_level_navigation(rule_, "127.0.0.1");
    auto result = orva::test::run_process({"curl", "-sS", "--max-time", "20", "-x", proxy_address, url});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "ok");
    ASSERT_EQ(upstream.seen().size(), 1u);
    auto head = upstream.seen()[0];
    EXPECT_TRUE(head.starts_with("GET /page?q=1 HTTP/1.1\r\n")) << head;
    // curl adds this header by itself when it sends plain HTTP through a proxy, so its absence
    // upstream shows that the proxy removed it.
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << head;
}

TEST_F(ProxyTest, AtMost256ConnectionsAndNothingLeaks) {
    // Each tunnel takes about four descriptors in this process, namely both ends of the client's
    // connection and both ends of the one to the site. 256 tunnels come to some 1024, a common
    // soft limit on its own.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    orva::test::LoopbackServer site(echo);
    internet_->route("198.18.0.1", site.port());
    int warm = open_tunnel("site.example:443");  // warms the cache and the resolver client
    ASSERT_GE(warm, 0);
    ::close(warm);
    ASSERT_TRUE(orva::test::eventually([&] {
        std::lock_guard lock(proxy_.live_connections->mutex);
        return proxy_.live_connections->sockets.empty();
    }));
    // Measured only after the first tunnel has gone, so whatever the resolver client keeps open
    // counts as normal and not as a leak.
    std::size_t fds_before = orva::test::open_fd_count();
    std::size_t threads_before = orva::test::thread_count();

    std::vector<int> tunnels;
    for (std::size_t i = 0; i < kMaxProxyConnections; ++i) {
        int fd = open_tunnel("site.example:443");
        ASSERT_GE(fd, 0) << i;
        tunnels.push_back(fd);
    }
    // The round trips run while all the tunnels are open. This shows that they are served at the
    // same time and not merely accepted.
    for (int fd : tunnels) {
        send_text(fd, "x");
        ASSERT_EQ(orva::test::read_exactly(fd, 1), "x");
    }
    // The 257th is closed without a reply.
    int extra = connect_loopback(proxy_.port);
    send_text(extra, "CONNECT site.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_until_close(extra), "");
    ::close(extra);

    // Once one ends, a new one is served.
    ::close(tunnels.back());
    tunnels.pop_back();
    int again = -1;
    // The proxy notices the closed client a little later, and until then a new connection is
    // dropped like the 257th. open_tunnel closes its socket on failure, so the retries leak
    // nothing.
    EXPECT_TRUE(orva::test::eventually([&] {
        again = open_tunnel("site.example:443");
        return again >= 0;
    }));
    tunnels.push_back(again);

    for (int fd : tunnels) ::close(fd);
    // Descriptors and threads are released on the connections' own threads after the clients
    // close, so both counts are polled.
    EXPECT_TRUE(orva::test::eventually([&] { return orva::test::open_fd_count() <= fds_before; }))
        << orva::test::open_fd_count() << " open, " << fds_before << " before";
    EXPECT_TRUE(orva::test::eventually([&] { return orva::test::thread_count() <= threads_before; }))
        << orva::test::thread_count() << " threads, " << threads_before << " before";
    std::lock_guard lock(proxy_.live_connections->mutex);
    EXPECT_TRUE(proxy_.live_connections->sockets.empty());
}

TEST_F(ProxyTest, PlainHttpRelaysLargeBodiesBothWays) {
    // Answers the head, then sends back every byte of the body until the client ends it.
    orva::test::LoopbackServer upstream([](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
        send_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
        echo(fd);
    });
    note_top_level_navigation(rule_, "localhost");
    std::string body(4 << 20, '\0');
    // The pattern repeats every 251 bytes within a stretch of 4093 and then shifts by one, so
    // lost, doubled or swapped blocks show up. Byte 4092 is 28644 % 251 = 30 and byte 4093 is
    // 28652 % 251 = 38, a step of 8 where the others step by 7.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    int fd = connect_loopback(proxy_.port);
    ASSERT_GE(fd, 0);
    // Sending needs its own thread: with nobody reading, the 4 MiB body would block in send and
    // the same thread would never get round to the reply.
    std::thread sender([&] {
        send_text(fd, "POST http://localhost:" + std::to_string(upstream.port()) + "/up HTTP/1.1\r\n\r\n");
        send_text(fd, body);
        ::shutdown(fd, SHUT_WR);  // the upstream's echo ends with it
    });
    // Nothing is read for a while, so every buffer on the way fills and the proxy must wait for
    // room in both directions.
    std::this_thread::sleep_for(300ms);
    std::string reply = read_until_close(fd, 2 * body.size(), 30);
    // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole process.
    sender.join();
    ::close(fd);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n\r\n")) << reply.substr(0, 64);
    // 19 is the length of the upstream's head, "HTTP/1.1 200 OK" with 15 characters plus the 4 of
    // the line ends.
    EXPECT_EQ(reply.size() - 19, body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
    EXPECT_TRUE(reply.substr(19) == body);
}

TEST(ProxyLoop, ConnectsToLocalHostsWithoutWaitingOnThem) {
    LocalNetworkRule rule = new_local_network_rule();
    ProxyOptions options;
    // Bounds how long the stuck host can hold its client. No connect hook is set here, so the
    // proxy's own connecting code is what gets tested.
    options.connect_limit = 300ms;
    auto proxy = start_doh_proxy({{}, ""}, {}, rule, options).value();
    note_top_level_navigation(rule, "localhost");
    auto exchange = [&](const std::string& request) {
        int fd = connect_loopback(proxy.port);
        send_text(fd, request);
        std::string reply = read_until_close(fd);
        ::close(fd);
        return reply;
    };
    auto get = [](std::uint16_t port) {
        return "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    };

    // A listener whose queue is full drops new connection attempts: they neither connect nor fail.
    int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    socklen_t length = make_socket_address(IpAddress::v4(127, 0, 0, 1), 0, address);
    ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The smallest backlog, and nothing ever calls accept, so the two connections below are enough
    // to fill the queue.
    ASSERT_EQ(::listen(stuck, 0), 0);
    ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto stuck_port = from_socket_address(address).value().second;
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because the attempt that finds the queue full would otherwise hang the
        // test itself.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        queued.push_back(fd);
    }

    // A port where nothing listens.
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    length = make_socket_address(IpAddress::v4(127, 0, 0, 1), 0, address);
    // Bound but never listening: the port stays reserved, so no other program can start serving
    // it, and connecting to it is refused at once.
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto closed_port = from_socket_address(address).value().second;

    RecordingHttpServer site;
    // While one client waits for the stuck host, the others are served.
    std::string stuck_reply;
    auto began = std::chrono::steady_clock::now();
    std::thread waiting([&] { stuck_reply = exchange(get(stuck_port)); });
    // Sized before the threads start, because each one writes to its own element through a
    // reference that a growing vector would invalidate.
    std::vector<std::string> replies(32);
    std::vector<std::thread> clients;
    for (auto& reply : replies) clients.emplace_back([&] { reply = exchange(get(site.server.port())); });
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK") && reply.ends_with("ok"));
    EXPECT_EQ(site.seen().size(), replies.size());
    waiting.join();
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(stuck_reply, kProxyUnreachable);
    // Proves that the stuck host really ran into the 300 ms limit. A quick failure would also give
    // the unreachable reply but would show nothing about waiting.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);

    EXPECT_EQ(exchange(get(closed_port)), kProxyUnreachable);
    // Both loopback addresses behind the name refuse, so the proxy has to run out of candidates
    // before it answers.
    EXPECT_EQ(exchange("GET http://localhost:" + std::to_string(closed_port) + "/ HTTP/1.1\r\n\r\n"),
              kProxyUnreachable);
    for (int fd : queued) ::close(fd);
    ::close(stuck);
    ::close(closed);
}

TEST_F(ProxyTest, ClientsComingStraightBackFindTheirPlaceFree) {
    // As many clients as the proxy serves at once, each sending its next request as soon as the
    // last reply ended: the proxy must have let go of the last one by then.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    RecordingHttpServer site;
    note_top_level_navigation(rule_, "localhost");
    std::string request = "GET http://127.0.0.1:" + std::to_string(site.server.port()) + "/ HTTP/1.1\r\n\r\n";
    // Counted from all the client threads at once, hence atomic.
    std::atomic<int> unanswered{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kMaxProxyConnections; ++i) {
        clients.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                // exchange returns when the proxy closes, and the next round connects immediately.
                // If the proxy closed the socket before giving up the slot, the new client could
                // be the 257th and get no reply.
                if (!exchange(request).ends_with("\r\n\r\nok")) unanswered.fetch_add(1);
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(unanswered.load(), 0);
    // With 256 clients and three rounds the site should see 768 requests. Subtracting the
    // unanswered ones keeps this check meaningful when the one above fails.
    EXPECT_EQ(site.seen().size(), 3 * kMaxProxyConnections - static_cast<std::size_t>(unanswered.load()));
}
