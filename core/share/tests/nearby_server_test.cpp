// ctest-labels: threads
#include "share/nearby_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "share/viewer_files.hpp"

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

/// A socket connected to 127.0.0.1 at `port`, closed when it goes away; reads give up after 10 s
/// so that a server that never answers fails the test instead of hanging it.
class Client {
public:
    /// A `receive_buffer` other than 0 keeps the window small, so a client that reads nothing
    /// soon stalls the server's writes.
    explicit Client(std::uint16_t port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval tv{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// Everything until the server closes (or 10 s pass).
    std::string read_all() {
        std::string out;
        char piece[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) return out;
            out.append(piece, static_cast<std::size_t>(n));
        }
    }
    /// At most `n` bytes of what arrives first.
    std::string read_some(std::size_t n) {
        std::string out(n, '\0');
        ssize_t got = ::recv(fd_, out.data(), n, 0);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

struct Response {
    std::string status;
    std::string head;
    std::string body;
};

Response split(const std::string& raw) {
    Response r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    r.status = raw.substr(9, raw.find("\r\n") - 9);
    return r;
}

Response request(std::uint16_t port, std::string_view raw) {
    Client client(port);
    client.send(raw);
    return split(client.read_all());
}

Response get(std::uint16_t port, const std::string& target) {
    return request(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

/// The parts of a nearby link.
struct LinkParts {
    std::uint16_t port = 0;
    std::string token;
    Key32 key;
};

LinkParts parse_link(const std::string& link) {
    static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/s#([A-Za-z0-9_-]{43}))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(link, m, shape)) << link;
    LinkParts parts;
    if (m.empty()) return parts;
    parts.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    parts.token = m[2];
    auto key = base64url_decode(m[3].str());
    EXPECT_TRUE(key && key->size() == 32);
    if (key) parts.key = Key32(ByteView(*key));
    return parts;
}

Bytes pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

/// Waits, without a fixed sleep, until `condition` holds (at most 10 s).
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST(NearbyLink, IsTheBaseThenTheKey) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::string encoded = base64url_encode(key.view());
    ASSERT_EQ(encoded.size(), 43u);
    EXPECT_EQ(nearby_link_text("http://10.0.0.5:8080/abc", key), "http://10.0.0.5:8080/abc/s#" + encoded);
    EXPECT_EQ(nearby_link_text("http://10.0.0.5:8080/abc//", key), "http://10.0.0.5:8080/abc/s#" + encoded);
}

TEST(NearbyLink, QuotedPathsGoUnderTheToken) {
    const std::string_view paths[] = {"/s/orva_viewer.wasm", "/v1/s/"};
    EXPECT_EQ(rewrite_viewer_paths(R"(a "/s/orva_viewer.wasm" b "/v1/s/" + id; '/v1/s/' /v1/s/ "/v1/s/")", "tok",
                                   paths),
              R"(a "/tok/s/orva_viewer.wasm" b "/tok/v1/s/" + id; '/v1/s/' /v1/s/ "/tok/v1/s/")");
}

TEST(RequestHead, ReadsOnlyStrictHeads) {
    using Kind = RequestHead::Kind;
    const std::string lines33 = [] {
        std::string s = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 33; ++i) s += "X-A: b\r\n";
        return s + "\r\n";
    }();
    const std::string lines32 = lines33.substr(0, lines33.size() - 10) + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        Kind kind;
    };
    const Case cases[] = {
        {"a GET", "GET /t/s HTTP/1.1\r\nHost: a\r\n\r\n", Kind::Get},
        {"HTTP/1.0 without headers", "GET /t HTTP/1.0\r\n\r\n", Kind::Get},
        {"half a head", "GET /t HTTP/1.1\r\nHo", Kind::Incomplete},
        {"a question mark", "GET /t?x HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a percent sign", "GET /t%41 HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a hash", "GET /t#x HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a backslash", "GET /t\\x HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a target not from the root", "GET t HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a target of 201 characters", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a target of 200 characters", "GET /" + std::string(199, 'a') + " HTTP/1.1\r\n\r\n", Kind::Get},
        {"a bare LF", "GET /t HTTP/1.1\nHost: a\r\n\r\n", Kind::Bad},
        {"a bare CR", "GET /t HTTP/1.1\r\nHost: a\rb\r\n\r\n", Kind::Bad},
        {"a header without a colon", "GET /t HTTP/1.1\r\nHost\r\n\r\n", Kind::Bad},
        {"a blank before the colon", "GET /t HTTP/1.1\r\nHost : a\r\n\r\n", Kind::Bad},
        {"content-length 5", "GET /t HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Kind::Bad},
        {"content-length 0", "GET /t HTTP/1.1\r\ncontent-length:  0 \r\n\r\n", Kind::Get},
        {"an upgrade", "GET /t HTTP/1.1\r\nUPGRADE: websocket\r\n\r\n", Kind::Bad},
        {"transfer-encoding", "GET /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::Bad},
        {"expect", "GET /t HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", Kind::Bad},
        {"33 header lines", lines33, Kind::Bad},
        {"32 header lines", lines32, Kind::Get},
        {"two blanks in the request line", "GET  /t HTTP/1.1\r\n\r\n", Kind::Bad},
        {"HTTP/2", "GET /t HTTP/2\r\n\r\n", Kind::Bad},
        {"a method of 17 characters", "ABCDEFGHIJKLMNOPQ /t HTTP/1.1\r\n\r\n", Kind::Bad},
        {"a POST", "POST /t HTTP/1.1\r\nHost: a\r\n\r\n", Kind::NotGet},
        {"a POST with a bad header", "POST /t HTTP/1.1\r\nUpgrade: x\r\n\r\n", Kind::Bad},
        {"a control byte", "GET /t HTTP/1.1\r\nHost: \x01\r\n\r\n", Kind::Bad},
        {"a control byte before the end", "GET /t HTTP/1.1\r\nHo\x01", Kind::Bad},
        {"4,096 bytes without an end", "GET /" + std::string(4'091, 'a'), Kind::Bad},
        {"4,095 bytes without an end", "GET /" + std::string(4'090, 'a'), Kind::Incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_request_head(c.head).kind, c.kind);
    }
    EXPECT_EQ(parse_request_head("GET /a/s/ HTTP/1.1\r\n\r\n").target, "/a/s/");
}

TEST(NearbyShare, ServesTheViewerAndThePackageOnceUnderItsToken) {
    const Bytes content = pattern(100'000);
    auto share = start_nearby_share(kLoopback, "photo.jpg", content, kShareOneTime);
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Serving);
    EXPECT_EQ(nearby_share_status(*share).seconds_left, 120u);

    const std::string base = "/" + link.token;
    for (const std::string& target : {base + "/s", base + "/s/"}) {
        auto page = get(link.port, target);
        EXPECT_EQ(page.status, "200 OK");
        EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(page.body.find("\"" + base + "/s/viewer.js\""), std::string::npos);
        EXPECT_NE(page.head.find("Content-Length: " + std::to_string(page.body.size()) + "\r\n"), std::string::npos);
    }
    auto script = get(link.port, base + "/s/viewer.js");
    EXPECT_EQ(script.status, "200 OK");
    EXPECT_NE(script.body.find("\"" + base + "/s/orva_viewer.wasm\""), std::string::npos);
    EXPECT_NE(script.body.find("\"" + base + "/v1/s/\""), std::string::npos);
    auto module = get(link.port, base + "/s/orva_viewer.wasm");
    EXPECT_EQ(module.status, "200 OK");
    EXPECT_NE(module.head.find("Content-Type: application/wasm\r\n"), std::string::npos);
    EXPECT_EQ(module.body, viewer_module());

    for (const std::string& target : {std::string("/s"), base, base + "/s/x", "/" + std::string(32, 'a') + "/s",
                                      base + "/v1/s/" + std::string(32, '0')}) {
        SCOPED_TRACE(target);
        auto missing = get(link.port, target);
        EXPECT_EQ(missing.status, "404 Not Found");
        EXPECT_TRUE(missing.body.empty());
        EXPECT_NE(missing.head.find("Content-Length: 0\r\n"), std::string::npos);
    }

    auto package = get(link.port, base + "/v1/s/" + share_id(link.key));
    ASSERT_EQ(package.status, "200 OK");
    EXPECT_EQ(package.head,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(package.body.size()) +
                  "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
                  "nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\nContent-Security-Policy: default-src "
                  "'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src 'self' blob:; "
                  "media-src blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
                  "'none'\r\nConnection: close\r\n\r\n");
    auto opened = open_share_package(link.key, as_bytes(package.body), kLinkShareLimit);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_plain(opened->content), content);
    EXPECT_EQ(opened->meta.name, "photo.jpg");
    EXPECT_EQ(opened->meta.flags, kShareOneTime);
    EXPECT_EQ(opened->meta.expires, opened->meta.created + 120);

    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Opened);
    end_nearby_share(*share);
    EXPECT_FALSE(Client(link.port).connected()) << "the listener is closed once the package went out";
    end_nearby_share(*share);  // a second end does nothing more
}

TEST(NearbyShare, AnswersBadRequestsWithoutTheirBody) {
    auto share = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime);
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    const std::string page = "/" + link.token + "/s";
    struct Case {
        std::string raw;
        std::string status;
    };
    const Case cases[] = {
        {"GET " + page + "?a HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET " + page + " HTTP/1.1\nHost: a\r\n\r\n", "400 Bad Request"},
        {"GET " + page + " HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "400 Bad Request"},
        {"POST " + page + " HTTP/1.1\r\nHost: a\r\n\r\n", "405 Method Not Allowed"},
        {"POST " + page + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "400 Bad Request"},
        // 4,096 bytes without the end of a head (all of them read, so the answer is not cut off).
        {"GET /" + std::string(4'091, 'a'), "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 60));
        auto answer = request(link.port, c.raw);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.head, "HTTP/1.1 " + c.status +
                                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
                                   "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
                                   "nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\nContent-Security-Policy: "
                                   "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src "
                                   "'unsafe-inline'; img-src 'self' blob:; media-src blob:; connect-src 'self'; "
                                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\nConnection: "
                                   "close\r\n\r\n");
        EXPECT_TRUE(answer.body.empty());
    }
    // A request head sent in small pieces is read to its end.
    Client slow(link.port);
    for (char c : "GET " + page + " HTTP/1.1\r\nHost: a\r\n\r\n") slow.send(std::string_view(&c, 1));
    EXPECT_EQ(split(slow.read_all()).status, "200 OK");
}

TEST(NearbyShare, ASecondClientWaitsWhileOneDownloadsAndABrokenDownloadCanBeRetried) {
    // Larger than what the system buffers for a client that reads nothing, so its download stalls.
    const Bytes content = pattern(kLinkShareLimit);
    auto share = start_nearby_share(kLoopback, "big.bin", content, kShareOneTime);
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    const std::string target = "/" + link.token + "/v1/s/" + share_id(link.key);
    const std::string raw = "GET " + target + " HTTP/1.1\r\n\r\n";

    auto first = std::make_unique<Client>(link.port, 4'096);
    first->send(raw);
    EXPECT_EQ(first->read_some(15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(share->state->serving.load());
    EXPECT_EQ(request(link.port, raw).status, "404 Not Found");

    first.reset();  // the download breaks off
    ASSERT_TRUE(eventually([&] { return !share->state->serving.load(); }));
    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Serving);

    auto again = request(link.port, raw);
    ASSERT_EQ(again.status, "200 OK");
    auto opened = open_share_package(link.key, as_bytes(again.body), kLinkShareLimit);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->content.size(), content.size());
    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Opened);
}

TEST(NearbyShare, ASilentClientIsDroppedWithoutAnAnswer) {
    auto share = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime, NearbyTimes{.request = 150ms});
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    Client silent(link.port);
    Client partial(link.port);
    partial.send("GET /" + link.token + "/s HTTP/1.1\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(partial.read_all(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(NearbyShare, TheNinthConnectionIsClosedAtOnce) {
    auto share = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime, NearbyTimes{.request = 60s});
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    std::vector<std::unique_ptr<Client>> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(std::make_unique<Client>(link.port));
    ASSERT_TRUE(eventually([&] { return share->state->active.load() == 8; }));
    Client ninth(link.port);
    ninth.send("GET /" + link.token + "/s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ninth.read_all(), "");

    eight.clear();  // their threads see the end of the stream and end
    ASSERT_TRUE(eventually([&] { return share->state->active.load() == 0; }));
    EXPECT_EQ(get(link.port, "/" + link.token + "/s").status, "200 OK");
}

TEST(NearbyShare, StoppingAndRunningOutOfTime) {
    auto share = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime);
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    stop_nearby_share(*share);
    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Stopped);
    end_nearby_share(*share);
    EXPECT_FALSE(Client(link.port).connected());

    auto expired = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime, NearbyTimes{.lifetime = 0s});
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(nearby_share_status(*expired).status, NearbyStatus::TimeRanOut);
    const LinkParts gone = parse_link(expired->link);
    expired->accept_thread.join();  // the accept loop ends by itself
    EXPECT_FALSE(Client(gone.port).connected());
}

TEST(NearbyShare, RefusesBeforeListening) {
    const Bytes too_big(kLinkShareLimit + 1, 1);
    EXPECT_EQ(start_nearby_share(kLoopback, "big.bin", too_big, kShareOneTime).error(), ShareError::TooBig);
    EXPECT_EQ(start_nearby_share(kLoopback, "a/b", to_bytes("x"), kShareOneTime).error(), ShareError::BadName);
    for (const char* address : {"0.0.0.0", "8.8.8.8", "172.32.0.1", "192.169.0.1", "169.253.0.1", "::1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(start_nearby_share(*parse_ip_address(address), "a.txt", to_bytes("x"), kShareOneTime).error(),
                  ShareError::NotLocal);
    }
    // A private address this computer does not have cannot be listened on.
    EXPECT_EQ(start_nearby_share(IpAddress::v4(10, 255, 255, 254), "a.txt", to_bytes("x"), kShareOneTime).error(),
              ShareError::CannotListen);
}

TEST(NearbyShare, DroppingTheHandleEndsTheShare) {
    std::uint16_t port = 0;
    {
        auto share = start_nearby_share(kLoopback, "a.txt", to_bytes("x"), kShareOneTime);
        ASSERT_TRUE(share.has_value());
        port = parse_link(share->link).port;
    }
    EXPECT_FALSE(Client(port).connected());
}

TEST(NearbyShare, AStalledDownloadEndsAtTheWriteTimeout) {
    const Bytes content = pattern(kLinkShareLimit);
    auto share = start_nearby_share(kLoopback, "big.bin", content, kShareOneTime, NearbyTimes{.write = 100ms});
    ASSERT_TRUE(share.has_value());
    const LinkParts link = parse_link(share->link);
    Client stalled(link.port, 4'096);
    stalled.send("GET /" + link.token + "/v1/s/" + share_id(link.key) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stalled.read_some(15), "HTTP/1.1 200 OK");
    // The client stays connected and reads nothing more: the server gives up on its own, well
    // before the 5 seconds it would wait without the shortened time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !share->state->serving.load() && share->state->active.load() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(nearby_share_status(*share).status, NearbyStatus::Serving);
}
