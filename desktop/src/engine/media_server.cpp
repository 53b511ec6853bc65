/*
 * Runs a small HTTP server with one accepting thread and one detached thread per connection. A
 * connection thread reads a request head, hands the parsed request to the handler together with a
 * responder, and then sleeps on a `ReplySlot` until the responder fills it. Each connection
 * carries one request and is closed after its reply. `Shared` holds what the threads have in
 * common, and each thread keeps its own share of it, so it outlives the `MediaServer` while a
 * connection is still being served.
 */
#include "engine/media_server.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/transport.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "privacy/proxy_peer.hpp"

namespace orva::desktop {

namespace {

/// The longest request head read; a media request is a line and a few headers.
constexpr std::size_t kMaxHead = 16'384;
/// Connections served at once; more wait in the listen queue.
constexpr int kMaxConnections = 16;
/// How long a connection may take to send its request head.
constexpr int kHeadTimeoutSeconds = 30;
/// One answer, handed from the responder to the connection's thread.
struct ReplySlot {
    // Guards all the fields below. The responder and the connection's thread each hold a share of
    // the slot, so either may finish first.
    std::mutex mutex;
    std::condition_variable ready;
    bool answered = false;
    std::uint16_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpResponder : public MediaResponder {
public:
    explicit HttpResponder(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    // The connection's thread waits without a time limit, so a responder dropped unanswered must
    // still fill the slot. After an earlier answer this call changes nothing.
    ~HttpResponder() override { respond(503, "Service Unavailable", {{"Cache-Control", "no-store"}}, {}); }
    void respond(std::uint16_t status, const std::string& reason,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string body) override {
        std::lock_guard lock(slot_->mutex);
        // The first answer wins; a later one must not touch fields the connection's thread may
        // already have sent, so only its body is wiped.
        if (slot_->answered) {
            core::wipe(body);
            return;
        }
        slot_->answered = true;
        slot_->status = status;
        slot_->reason = reason;
        slot_->headers = headers;
        slot_->body = std::move(body);
        slot_->ready.notify_all();
    }

private:
    std::shared_ptr<ReplySlot> slot_;
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would by default end the
        // program.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

/// Reads up to the blank line that ends the head; none on a close, a timeout or a head too long.
std::optional<std::string> read_head(int fd) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Checked before each read, so the limit can be passed by up to one buffer: at 16,384
        // bytes without a blank line another read follows, at 16,385 the request is given up.
        if (head.size() > kMaxHead) return std::nullopt;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // Cuts off the blank line and whatever came after it; a request body is not used.
    head.resize(head.find("\r\n\r\n"));
    return head;
}

struct ParsedHead {
    std::string method;
    MediaRequestData request;
};

std::optional<ParsedHead> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto first = line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target is
    // the two characters from 4, "/a". With fewer than two spaces the request is refused.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) return std::nullopt;
    ParsedHead out;
    out.method = std::string(line.substr(0, first));
    out.request.uri = std::string(line.substr(first + 1, second - first - 1));
    if (!out.request.uri.starts_with("/")) return std::nullopt;
    // `line_end` is moved on before a header is looked at, so skipping a malformed one cannot
    // stall the loop. The last header has no line end, which makes `line_end` npos and ends it.
    while (line_end != std::string_view::npos) {
        auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        auto header = head.substr(start,
                                  line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        auto colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        // Names are stored in lower case, so the handler must look them up that way. When a name
        // is repeated, the last value stays.
        out.request.headers[core::ascii_lower(header.substr(0, colon))] =
            std::string(core::trim_white_space(header.substr(colon + 1)));
    }
    return out;
}

// The caller holds the slot's lock. A HEAD reply states the length of the body it leaves out. The
// length and the closing header are added here, so a responder should not supply them.
void write_reply(int fd, ReplySlot& reply, bool with_body) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head) && with_body) send_all(fd, reply.body);
    core::wipe(reply.body);
}

void refuse(int fd, int status, std::string_view reason) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

struct MediaServer::Shared {
    Handler handler;
    int listener = -1;
    int wake = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<int> connections{0};
    std::thread acceptor;
    // Runs when the last share goes, which may be on a connection's thread. It also closes the
    // descriptors when `start` gives up halfway.
    ~Shared() {
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
    }
};

namespace {

void serve_connection(const std::shared_ptr<MediaServer::Shared>& shared, core::Socket client) {
    timeval timeout{kHeadTimeoutSeconds, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto head = read_head(client.fd());
    if (!head) return;
    auto parsed = parse_head(*head);
    if (!parsed) return refuse(client.fd(), 400, "Bad Request");
    if (parsed->method != "GET" && parsed->method != "HEAD") return refuse(client.fd(), 405, "Method Not Allowed");
    // The slot must exist before the handler runs, because the handler may answer before it
    // returns. The wait below tests `answered` first, so an early answer is not missed.
    auto slot = std::make_shared<ReplySlot>();
    shared->handler(std::move(parsed->request), std::make_unique<HttpResponder>(slot));
    std::unique_lock lock(slot->mutex);
    slot->ready.wait(lock, [&] { return slot->answered; });
    write_reply(client.fd(), *slot, parsed->method == "GET");
}

void accept_loop(const std::shared_ptr<MediaServer::Shared>& shared) {
    for (;;) {
        pollfd fds[2] = {{shared->listener, POLLIN, 0}, {shared->wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listener, so a stop takes precedence over waiting connections. The
        // event is not read back, so it stays set.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        // Only this thread raises the count, so it cannot pass the limit between this test and the
        // increment below. The pause is short so that the wake event is soon looked at again.
        if (shared->connections.load() >= kMaxConnections) {
            // Busy: the queue holds the next one until a connection ends.
            ::poll(nullptr, 0, 20);
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        core::Socket client(::accept4(shared->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (client.fd() < 0) continue;
        // Only programs of this user, which the ui view's engine is, may play the owner's files.
        if (!core::is_own_loopback_peer(client.fd(), peer)) continue;
        // Counted before the thread starts: the thread lowers the count when it ends, which could
        // otherwise happen first. If no thread starts, the count is taken back below.
        shared->connections.fetch_add(1);
        // Held through a shared pointer so that the closure can be copied without copying the
        // socket.
        auto fd = std::make_shared<core::Socket>(std::move(client));
        auto started = core::start_detached([shared, fd] {
            serve_connection(shared, std::move(*fd));
            shared->connections.fetch_sub(1);
        });
        if (!started) shared->connections.fetch_sub(1);
    }
}

}  // namespace

std::string media_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

EngineResult<std::unique_ptr<MediaServer>> MediaServer::start(Handler handler) {
    auto shared = std::make_shared<Shared>();
    shared->handler = std::move(handler);
    if (shared->wake < 0)
        return std::unexpected(std::string("the media endpoint could not be made: ") + std::strerror(errno));
    shared->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (shared->listener < 0)
        return std::unexpected(std::string("the media endpoint could not be made: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still zero, which lets the system choose one; `getsockname` then
    // writes the chosen port back for `port_`.
    if (::bind(shared->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(shared->listener, 32) != 0 ||
        ::getsockname(shared->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(std::string("the media endpoint could not listen: ") + std::strerror(errno));
    // Started only once the socket listens, as the loop polls it at once. The thread takes its own
    // share of `shared`.
    auto acceptor = core::start_thread([shared] { accept_loop(shared); });
    if (!acceptor) return std::unexpected(std::string("the media endpoint's thread could not start"));
    shared->acceptor = std::move(*acceptor);
    std::unique_ptr<MediaServer> server(new MediaServer());
    server->shared_ = std::move(shared);
    server->port_ = ntohs(address.sin_port);
    return server;
}

// A `std::thread` destroyed while joinable ends the program, so the acceptor is joined or detached
// here. Connection threads are not waited for: the handler can still be called for a connection
// accepted earlier, so what it captures must stay valid until then.
MediaServer::~MediaServer() {
    std::uint64_t one = 1;
    if (::write(shared_->wake, &one, sizeof one) == sizeof one)
        shared_->acceptor.join();
    else
        shared_->acceptor.detach();  // it ends with the program
}

}  // namespace orva::desktop
