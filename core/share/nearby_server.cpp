/*
 * Seals one file, serves it with its viewer over plain HTTP from background threads, and ends the
 * share after one complete download. `start_nearby_share` builds all the content before the accept
 * thread starts. That thread hands each connection to a detached thread, which reads one request,
 * answers it and closes. The threads and the handle meet in `NearbyShareState`, whose flags are
 * polled through `Serving::over`, together with the deadline and the expiry. The handle joins only
 * the accept thread; connection threads keep the state and content alive through their own shared
 * pointers.
 */
#include "share/nearby_server.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/transport.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "crypto/keys.hpp"
#include "share/viewer_files.hpp"

namespace orva::core {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kMaxReceived = 4'097;
constexpr std::size_t kReadPiece = 512;
constexpr std::size_t kWritePiece = 16'384;
/// Unix seconds, or none when the clock reads before 1970.
std::optional<std::uint64_t> unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

bool unix_time_over(const NearbyShareState& state) {
    auto now = unix_now();
    // A clock that cannot be read counts as over, and so does the expiry second itself.
    return !now || *now >= state.expires.load();
}

bool is_shareable_address(const IpAddress& address) {
    if (address.is_v6) return false;
    const auto* b = address.bytes.data();
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 pass: 31 & 0xF0 is
    // 16, while 32 & 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
}

// Loopback may be served on but is left out here, because other devices cannot reach it.
bool is_private_address(const IpAddress& address) { return is_shareable_address(address) && address.bytes[0] != 127; }

/// Everything a connection thread holds: the shared state, the content, and the times.
struct Serving {
    std::shared_ptr<NearbyShareState> state;
    std::shared_ptr<const NearbyContent> content;
    Clock::time_point deadline;
    NearbyTimes times;

    bool over() const {
        // The steady deadline holds when someone sets the wall clock back, and the wall clock
        // holds when the steady clock stands still during sleep. Whichever runs out first ends the
        // share.
        return state->stop.load() || state->opened.load() || Clock::now() >= deadline || unix_time_over(*state);
    }
};

void set_timeout(int fd, int option, std::chrono::milliseconds time) {
    // A zero `timeval` would mean no time-out at all, so shorter times are raised to 1 ms.
    if (time < 1ms) time = 1ms;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(time.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((time.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // `send` may take just a part, so the loop goes on with the rest. `MSG_NOSIGNAL` turns a
        // closed connection into an error instead of a signal that would end the process. The send
        // time-out applies to each call, so it limits a stall and not the whole transfer.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void send_plain_response(int fd, std::string_view status) { write_all(fd, format_plain_head(status)); }

void serve_share_package(int fd, const Serving& serving) {
    bool expected = false;
    // The exchange lets exactly one thread claim the package; a second client gets 404 while the
    // first is being served.
    if (!serving.state->serving.compare_exchange_strong(expected, true)) {
        send_plain_response(fd, "404 Not Found");
        return;
    }
    const auto& package = serving.content->package;
    bool complete = write_all(fd, format_ok_head("application/octet-stream", package.size()));
    for (std::size_t at = 0; complete && at < package.size(); at += kWritePiece) {
        // Tested before each piece of at most 16,384 bytes, so a stop or the deadline also cuts
        // off a download that is under way.
        if (serving.over()) {
            complete = false;
            break;
        }
        const std::size_t n = std::min(kWritePiece, package.size() - at);
        complete = write_all(fd, as_text(ByteView(package).subspan(at, n)));
    }
    // Success leaves `serving` set, so no later request can claim the package. A broken download
    // gives the claim back, and the client may try again while the share lasts.
    if (complete) {
        serving.state->opened.exchange(true);
    } else {
        serving.state->serving.store(false);
    }
}

void route(int fd, std::string_view target, const Serving& serving) {
    const NearbyContent& content = *serving.content;
    const std::string prefix = "/" + content.token;
    // A wrong token gets the same 404 as an unknown path. With token T, "/T/s/viewer.js" leaves
    // "/s/viewer.js" to compare.
    if (!target.starts_with(prefix)) return send_plain_response(fd, "404 Not Found");
    const std::string_view rest = target.substr(prefix.size());
    auto answer = [fd](std::string_view type, std::string_view body) {
        if (write_all(fd, format_ok_head(type, body.size()))) write_all(fd, body);
    };
    if (rest == "/s" || rest == "/s/") return answer("text/html; charset=utf-8", content.page);
    if (rest == "/s/viewer.js") return answer("text/javascript; charset=utf-8", content.script);
    if (rest == "/s/orva_viewer.wasm") return answer("application/wasm", viewer_module());
    if (rest == "/v1/s/" + content.share_id) return serve_share_package(fd, serving);
    send_plain_response(fd, "404 Not Found");
}

void serve_nearby_connection(Socket socket, const Serving& serving, Clock::time_point accepted) {
    const int fd = socket.fd();
    // The send and receive time-outs act only on a blocking socket, so the flag is cleared first.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Head and body go out in separate sends; without this option a small piece could wait for the
    // client to acknowledge the one before.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(fd, SO_SNDTIMEO, serving.times.write);

    std::string received;
    for (;;) {
        // The time counts from the accept, not from the last read, so a client that sends one byte
        // at a time gains nothing. With 4,000 ms allowed and 3,000 ms gone, the next read may wait
        // 1,000 ms.
        const auto left = serving.times.request -
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - accepted);
        if (left <= 0ms || serving.over()) return;
        set_timeout(fd, SO_RCVTIMEO, left);
        char piece[kReadPiece];
        // After `Incomplete` fewer than 4,096 bytes are held, so `room` is never 0 and a `recv`
        // result of 0 does mean the end of the stream.
        const std::size_t room = std::min(kReadPiece, kMaxReceived - received.size());
        ssize_t n = ::recv(fd, piece, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // an error, the time-out or the end of the stream: no answer
        received.append(piece, static_cast<std::size_t>(n));
        // The parser keeps no state, so it gets the whole buffer each time.
        const RequestHead head = parse_request_head(received);
        if (head.kind == RequestHead::Kind::Incomplete) {
            if (received.size() >= kMaxReceived) return send_plain_response(fd, "400 Bad Request");
            continue;
        }
        if (head.kind == RequestHead::Kind::Bad) {
            send_plain_response(fd, "400 Bad Request");
        } else if (head.kind == RequestHead::Kind::NotGet) {
            send_plain_response(fd, "405 Method Not Allowed");
        } else {
            route(fd, head.target, serving);
        }
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

void nearby_accept_loop(Socket listener, const Serving& serving) {
    while (!serving.over()) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The listener does not block, so this pause sets the pace at which `over` is polled,
            // and with it how long joining this thread may take. Other errors wait longer, so a
            // lasting one does not keep the processor busy.
            std::this_thread::sleep_for(errno == EAGAIN || errno == EWOULDBLOCK ? 20ms : 50ms);
            continue;
        }
        Socket socket(fd);
        // `fetch_add` returns the count before this connection: 7 lets the eighth in, 8 turns the
        // ninth away. Each path that leaves without a running thread must take its own count back.
        if (serving.state->active.fetch_add(1) >= kMaxConnections) {
            serving.state->active.fetch_sub(1);
            continue;  // closed at once
        }
        const auto accepted = Clock::now();
        // `serving` is copied into the thread, since a connection may outlast the accept loop.
        auto started = start_detached([socket = std::move(socket), serving, accepted]() mutable {
            serve_nearby_connection(std::move(socket), serving, accepted);
            serving.state->active.fetch_sub(1);
        });
        if (!started) serving.state->active.fetch_sub(1);  // the socket went with the dropped body
    }
}

/// A non-blocking TCP listener on `address` at a port the system picks, and that port.
std::optional<std::pair<Socket, std::uint16_t>> open_listener(const IpAddress& address) {
    // The accept loop relies on `SOCK_NONBLOCK`: a blocking accept would not notice a stop until
    // the next client came.
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd() < 0) return std::nullopt;
    sockaddr_storage storage{};
    const socklen_t length = make_socket_address(address, 0, storage);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
    if (::listen(listener.fd(), 16) != 0) return std::nullopt;
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    // Binding to port 0 leaves the choice to the system, so the real port must be asked for
    // afterwards.
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return std::nullopt;
    auto port = from_socket_address(bound);
    if (!port || port->second == 0) return std::nullopt;
    return std::pair{std::move(listener), port->second};
}

}  // namespace

NearbyShare& NearbyShare::operator=(NearbyShare&& other) noexcept {
    if (this != &other) {
        // The old share must end first, because assigning to a `std::thread` that is still
        // joinable terminates the program.
        end_nearby_share(*this);
        link = std::move(other.link);
        deadline = other.deadline;
        state = std::move(other.state);
        accept_thread = std::move(other.accept_thread);
    }
    return *this;
}

// A handle that was moved from has neither state nor a joinable thread, so this does nothing for
// it.
NearbyShare::~NearbyShare() { end_nearby_share(*this); }

std::optional<IpAddress> local_private_ipv4() {
    static constexpr std::uint8_t probes[4][4] = {{192, 168, 0, 1}, {10, 0, 0, 1}, {172, 16, 0, 1}, {169, 254, 1, 1}};
    for (const auto& probe : probes) {
        Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.fd() < 0) continue;
        sockaddr_storage any{};
        socklen_t any_length = make_socket_address(IpAddress::v4(0, 0, 0, 0), 0, any);
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&any), any_length) != 0) continue;
        sockaddr_storage target{};
        socklen_t target_length = make_socket_address(IpAddress::v4_from(probe), 9, target);
        // Connecting a datagram socket sends nothing; it only makes the system pick a route and
        // with it the local address read below. A failed probe moves on to the next network.
        if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&target), target_length) != 0) continue;
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
        auto found = from_socket_address(local);
        // A probe may also leave by a route whose local address is public, so the result is
        // checked before it is taken.
        if (found && is_private_address(found->first)) return found->first;
    }
    return std::nullopt;
}

std::string nearby_link_text(std::string_view base, const Key32& share_key) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // The key stands after "#", a part that browsers do not send in requests, so it does not reach
    // this server.
    return std::string(base) + "/s#" + base64url_encode(share_key.view());
}

std::string rewrite_viewer_paths(std::string_view text, std::string_view token,
                                 std::span<const std::string_view> paths) {
    std::string out(text);
    for (std::string_view path : paths) {
        const std::string quoted = "\"" + std::string(path) + "\"";
        const std::string replaced = "\"/" + std::string(token) + std::string(path) + "\"";
        // The search resumes behind the inserted text, so a replaced path is not looked at again.
        for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + replaced.size())) {
            out.replace(at, quoted.size(), replaced);
        }
    }
    return out;
}

ShareResult<NearbyShare> start_nearby_share(const IpAddress& address, std::string_view name, ByteView content,
                                            std::uint8_t flags, const NearbyTimes& times) {
    if (!is_shareable_address(address) || address == IpAddress::v4(0, 0, 0, 0)) {
        return std::unexpected(ShareError::NotLocal);
    }
    Key32 key = random_key32();
    std::array<std::uint8_t, 16> token_bytes{};
    random_bytes(token_bytes);

    // The expiry is cut to whole seconds while the deadline keeps the fraction: 1,500 ms gives an
    // expiry 1 second ahead.
    const auto lifetime_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(times.lifetime).count());
    // With a clock before 1970 the share still starts, but `unix_time_over` holds at once and the
    // status is `TimeRanOut`.
    const std::uint64_t now = unix_now().value_or(0);
    // Only the two low bits of `flags` are kept: 7 becomes 3.
    ShareMeta meta{.name = std::string(name),
                   .size = content.size(),
                   .created = now,
                   .expires = now + lifetime_seconds,
                   .flags = static_cast<std::uint8_t>(flags & 3)};
    auto package = seal_share_package(key, meta, content, kLinkShareLimit);
    if (!package) return std::unexpected(package.error());

    auto listener = open_listener(address);
    if (!listener) return std::unexpected(ShareError::CannotListen);

    auto shared = std::make_shared<NearbyContent>();
    shared->token = hex_lower(token_bytes);
    shared->share_id = share_id(key);
    // After the rewrite these paths carry the token that `route` demands. A path missing from the
    // lists would stay as it was and get a 404.
    static constexpr std::string_view page_paths[] = {"/s/viewer.js"};
    static constexpr std::string_view script_paths[] = {"/s/orva_viewer.wasm", "/v1/s/"};
    shared->page = rewrite_viewer_paths(viewer_page(), shared->token, page_paths);
    shared->script = rewrite_viewer_paths(viewer_script(), shared->token, script_paths);
    shared->package = std::move(*package);

    NearbyShare share;
    share.link = nearby_link_text("http://" + ip_address_text(address) + ":" + std::to_string(listener->second) + "/" +
                                      shared->token,
                                  key);
    // The package, the share id and the link all need the key, so it can be wiped only here. The
    // link still holds it.
    key.wipe();
    share.deadline = Clock::now() + times.lifetime;
    share.state = std::make_shared<NearbyShareState>();
    // Must be stored before the thread starts: the initial 0 would read as expired and end the
    // accept loop at once.
    share.state->expires.store(now + lifetime_seconds);

    Serving serving{share.state, std::move(shared), share.deadline, times};
    // The thread owns the listener, so the port closes when the accept loop ends.
    auto thread = start_thread([listener = std::move(listener->first), serving]() mutable {
        nearby_accept_loop(std::move(listener), serving);
    });
    if (!thread) return std::unexpected(ShareError::CannotListen);
    share.accept_thread = std::move(*thread);
    return share;
}

NearbyShareStatus nearby_share_status(const NearbyShare& share) {
    // The handle must have a state; one that is default-made or moved from has none.
    const NearbyShareState& state = *share.state;
    // Tested before `stop`, so a share that was downloaded and then ended still reports `Opened`.
    if (state.opened.load()) return {NearbyStatus::Opened};
    if (state.stop.load()) return {NearbyStatus::Stopped};
    const auto left = share.deadline - Clock::now();
    if (left <= Clock::duration::zero() || unix_time_over(state)) return {NearbyStatus::TimeRanOut};
    // Rounded up, so 1.2 seconds show as 2 and a running share does not show 0.
    const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
    return {NearbyStatus::Serving, static_cast<std::uint32_t>(std::min<std::int64_t>(whole, 4'294'967'295))};
}

void stop_nearby_share(NearbyShare& share) {
    if (share.state) share.state->stop.exchange(true);
}

void end_nearby_share(NearbyShare& share) {
    stop_nearby_share(share);
    // Connection threads are not waited for; they find the flag at their next `over` test.
    if (share.accept_thread.joinable()) share.accept_thread.join();
}

}  // namespace orva::core
