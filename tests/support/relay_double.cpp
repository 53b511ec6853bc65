/*
 * Plays a scripted relay on loopback: a connection's request head is read, recorded and matched
 * with the next scripted answer, which is then carried out. Under TLS the connection's thread
 * decrypts and pumps bytes into one end of a socket pair, while a worker serves the other end like
 * a plain connection. One mutex guards the shared records, script, waiting requests and socket
 * list, and a condition variable wakes tests and paired threads when they change. Sockets in use
 * are entered with watch and leave with forget, so the destructor can shut down those still open
 * and unblock their threads.
 */
#include "support/relay_double.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "crypto/tls_library.hpp"
#include "support/hex.hpp"
#include "support/net.hpp"

namespace orva::test {

namespace {

constexpr std::size_t kHeadLimit = 8192;
// One poll step; it bounds how long read_head and client_gone wait before their callers or loops
// look at the stop flag again.
constexpr int kPollMs = 20;

bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool send_all(int fd, std::string_view bytes) { return send_text(fd, bytes); }

/// Whether the client has closed its side (0 from a peek); waits at most one poll step. Bytes
/// the client sent meanwhile are dropped when `drop_bytes` (a request that is never answered),
/// and otherwise left for whoever carries the stream on (a waiting request whose partner may
/// have just come: its first bytes belong to the partner).
bool client_gone(int fd, bool drop_bytes) {
    // POLLRDHUP also wakes the poll when the client shuts down only its sending side.
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, kPollMs) != 1) return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        if (drop_bytes) {
            char sink[4096];
            (void)::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        } else {
            // The unread bytes would make every later poll return at once, so this pause keeps the
            // caller's loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return false;
    }
    // End of stream or a lasting error means gone; the three errors listed only mean that nothing
    // could be read just now.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

/// Reads up to and with the blank line, one byte at a time so that nothing after it is taken.
std::optional<std::string> read_head(int fd, const std::atomic<bool>& stop) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        // The limit is tested only while the blank line is still missing: a head of exactly 8192
        // bytes that ends with it is accepted, and one without it is given up at that size.
        if (stop.load() || head.size() >= kHeadLimit) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) != 1) continue;
        char byte;
        if (::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
        head.push_back(byte);
    }
    return head;
}

/// The canonical text and signature check, written here from the request format alone.
bool verify_signed(const RelayRequestRecord& record) {
    std::string key_hex = record.header("x-orva-key");
    std::string sig_hex = record.header("x-orva-sig");
    std::string time = record.header("x-orva-time");
    std::string nonce = record.header("x-orva-nonce");
    // The lengths are those of a 32-byte key and a 64-byte signature in hex, checked before either
    // is converted. The time must be plain decimal without a leading zero: "0" and "17" pass,
    // "017" and an empty value do not.
    if (!is_lower_hex(key_hex, 64) || !is_lower_hex(sig_hex, 128) || time.empty() ||
        !std::ranges::all_of(time, [](char c) { return c >= '0' && c <= '9'; }) || (time.size() > 1 && time[0] == '0'))
        return false;
    auto key = array_from_hex<32>(key_hex);
    auto digest = core::sha256(key);
    // The account part of the path must be the first 16 bytes of the key's SHA-256, as 32 hex
    // digits. This ties the key in the header to the account named in the path.
    if (core::hex_lower(core::ByteView(digest).first(16)) != record.key_hash) return false;
    // Six parts joined by single newlines, with none at the end; the last is the SHA-256 of empty
    // input. Any change in order or separators makes a correctly signed request fail.
    std::string canonical = "orva-cloud/v1\n" + record.method + "\n" + record.path + "\n" + time + "\n" + nonce + "\n" +
                            core::hex_lower(core::sha256({}));
    return core::ed25519_verify(key, core::as_bytes(canonical), array_from_hex<64>(sig_hex));
}

RelayRequestRecord parse_request(const std::string& head) {
    RelayRequestRecord record;
    record.head = head;
    auto line_end = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, line_end);
    auto first = line.find(' ');
    // When there is no first space, searching from npos finds nothing either, and the three
    // request-line fields stay empty.
    auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first != std::string_view::npos && second != std::string_view::npos) {
        record.method = std::string(line.substr(0, first));
        record.path = std::string(line.substr(first + 1, second - first - 1));
        record.version = std::string(line.substr(second + 1));
    }
    // Relies on the head holding at least one line end, which read_head ensures by returning only
    // heads that finish with a blank line.
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        // A line end right at the start position is the blank line that closes the headers.
        if (end == std::string::npos || end == at) break;
        std::string_view header = std::string_view(head).substr(at, end - at);
        auto colon = header.find(':');
        if (colon != std::string_view::npos) {
            std::string value(header.substr(colon + 1));
            // Just one leading space is removed; further spaces stay part of the value.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            record.headers.emplace_back(core::ascii_lower(header.substr(0, colon)), value);
        }
        at = end + 2;
    }
    std::string_view path = record.path;
    if (path.starts_with("/v1/relay/")) {
        record.id = std::string(path.substr(10));
    } else if (path.starts_with("/v1/a/")) {
        // For "/v1/a/ab12/relay/m7" the rest is "ab12/relay/m7" and the slash is at 4, so the key
        // hash is "ab12" and the id starts at 4 + 7 = 11, giving "m7".
        auto rest = path.substr(6);
        auto slash = rest.find('/');
        if (slash != std::string_view::npos && rest.substr(slash).starts_with("/relay/")) {
            record.key_hash = std::string(rest.substr(0, slash));
            record.id = std::string(rest.substr(slash + 7));
            // Must come last: the check reads the method, path, headers and key hash already
            // stored in the record.
            record.signature_valid = verify_signed(record);
        }
    }
    return record;
}

std::string upgrade_head(const std::string& reason) {
    return "HTTP/1.1 101 " + reason + "\r\nUpgrade: orva-relay\r\nConnection: Upgrade\r\n\r\n";
}

// Frees the context when serve_tls returns, whichever step of the setup failed.
struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

std::string RelayRequestRecord::header(std::string_view name) const {
    // The first match wins when a header is repeated. The comparison is exact, so a name with
    // capitals finds nothing.
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

RelayDouble::RelayDouble(Mode mode, const TestCa* ca) : mode_(mode), ca_(ca) {
    server_ = std::make_unique<LoopbackServer>([this](int fd) {
        // Entered before the handshake or the first read, so the destructor can also interrupt a
        // connection that has sent nothing yet.
        watch(fd);
        if (mode_ == Mode::Tls) {
            serve_tls(fd);
        } else {
            serve(fd);
        }
    });
    port_ = server_->port();
}

RelayDouble::~RelayDouble() {
    // The flag is set before the sockets are shut down. A socket entered after that pass is shut
    // down by watch, which tests the flag under the same mutex.
    stop_ = true;
    auto shut_all = [this] {
        std::lock_guard lock(mutex_);
        for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    };
    shut_all();
    server_.reset();  // its connection threads see the stop or their sockets shut down
    while (true) {
        shut_all();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            // The threads are moved out and joined without the mutex, because a finishing worker
            // needs it in forget. The loop ends on a pass that finds none left.
            workers.swap(workers_);
        }
        if (workers.empty()) break;
        for (auto& worker : workers) worker.join();
    }
}

std::string RelayDouble::address() const {
    return std::string(mode_ == Mode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RelayDouble::script(std::vector<RelayAnswer> answers) {
    std::lock_guard lock(mutex_);
    // New answers go behind those not yet used, so several calls add up.
    for (auto& answer : answers) script_.push_back(std::move(answer));
}

std::vector<RelayRequestRecord> RelayDouble::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool RelayDouble::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts all requests recorded so far, answered ones included; returns false if the limit
    // passes first.
    return changed_.wait_for(lock, limit, [&] { return records_.size() >= count; });
}

bool RelayDouble::wait_for_client_close(std::size_t index, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The bounds test lets a caller wait for a request that has not arrived yet.
    return changed_.wait_for(lock, limit, [&] { return index < records_.size() && records_[index].client_closed; });
}

std::size_t RelayDouble::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<std::string> RelayDouble::tls_server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

void RelayDouble::watch(int fd) {
    std::lock_guard lock(mutex_);
    live_fds_.push_back(fd);
    if (stop_) ::shutdown(fd, SHUT_RDWR);
}

void RelayDouble::forget(int fd) {
    std::lock_guard lock(mutex_);
    // Removing and closing happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that had already been closed and given to another socket.
    std::erase(live_fds_, fd);
    ::close(fd);
}

void RelayDouble::start_worker(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    workers_.emplace_back(std::move(body));
}

void RelayDouble::serve_tls(int fd) {
    // OpenSSL writes to its socket with write(): a client that has gone must give EPIPE here,
    // not a SIGPIPE that ends the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    core::start_tls_library();  // as the program does: no OpenSSL clean-up at exit under the pumps
    std::unique_ptr<SSL_CTX, SslContextFree> context(SSL_CTX_new(TLS_server_method()));
    SSL* ssl = nullptr;
    int plain[2] = {-1, -1};
    // Limits each receive during the handshake to five seconds, so a silent client cannot hold
    // this thread for good.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The chain stops at the first failure. SSL_accept must succeed before the server name is
    // read, and the socket pair is made last, once there is a session to pump for.
    bool ready = context && ca_ != nullptr &&
                 SSL_CTX_use_certificate_chain_file(context.get(), ca_->server_cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(context.get(), ca_->server_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 (ssl = SSL_new(context.get())) != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 &&
                 ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain) == 0;
    if (ready) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex_);
            // A client that sent no name still gets an entry, which keeps the list in step with
            // the finished handshakes.
            server_names_.emplace_back(name == nullptr ? "" : name);
        }
        // A zero time removes the receive limit again, since a held or paired connection may stay
        // quiet for long.
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        // Both ends are registered, so a shutdown reaches the worker's side as well as this one.
        watch(plain[0]);
        watch(plain[1]);
        int inner = plain[1];
        start_worker([this, inner] { serve(inner); });
        std::array<char, 16384> buffer;
        while (!stop_) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {plain[0], POLLIN, 0}};
            // Bytes that OpenSSL has already decrypted are invisible to poll on the socket, so
            // they are read without polling first. In such a pass the poll results stay 0 and only
            // the client's side is served.
            if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 || !send_all(plain[0], std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(plain[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
                // Zero means that serve has finished with its end, for example after a scripted
                // close; EAGAIN means there is nothing to pass on.
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0 && SSL_write(ssl, buffer.data(), static_cast<int>(n)) != n) break;
            }
        }
        (void)SSL_shutdown(ssl);
        ::shutdown(plain[0], SHUT_RDWR);
        // Only this end is closed here. The shutdown before it ends the worker's stream, and the
        // worker closes the other end through its own forget.
        forget(plain[0]);
    } else if (plain[0] >= 0) {
        ::close(plain[0]);
        ::close(plain[1]);
    }
    ERR_clear_error();
    // SSL_free leaves a socket given with SSL_set_fd open, so forget still has to close it.
    SSL_free(ssl);
    forget(fd);
}

void RelayDouble::serve(int fd) {
    auto head = read_head(fd, stop_);
    // A connection that ends, overruns the limit or is stopped before a full head leaves no record
    // and uses up no scripted answer.
    if (!head) {
        forget(fd);
        return;
    }
    // The default answer is a pairing, which is what requests get once the script is empty.
    RelayAnswer next;
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        // Recording and taking the answer share one lock, so answers go out in the order of the
        // records. The index stays valid because records are only appended, while a reference
        // could dangle when the vector grows.
        records_.push_back(parse_request(*head));
        index = records_.size() - 1;
        if (!script_.empty()) {
            next = std::move(script_.front());
            script_.pop_front();
        }
    }
    changed_.notify_all();
    answer(fd, index, next);
}

void RelayDouble::answer(int fd, std::size_t record, const RelayAnswer& answer) {
    switch (answer.kind) {
        case RelayAnswer::Kind::Pair: {
            std::string id;
            {
                std::lock_guard lock(mutex_);
                // The id is copied under the lock because another connection may make the records
                // move.
                id = records_[record].id;
            }
            // pair closes the socket on all its paths, so this case returns instead of reaching
            // the forget below.
            pair(fd, record, id, answer.text);
            return;
        }
        case RelayAnswer::Kind::Status:
            (void)send_all(fd, "HTTP/1.1 " + std::to_string(answer.code) + " " + answer.text +
                                   "\r\nContent-Length: 0\r\n\r\n");
            break;
        case RelayAnswer::Kind::Close: break;
        case RelayAnswer::Kind::Raw:
            (void)send_all(fd, answer.text);
            // Raw bytes need not form a full reply, so the connection stays open until the client
            // leaves or the relay stops.
            hold(fd, record);
            break;
        case RelayAnswer::Kind::Hang: hold(fd, record); break;
    }
    forget(fd);
}

void RelayDouble::hold(int fd, std::size_t record) {
    {
        std::lock_guard lock(mutex_);
        ++held_;
    }
    while (!stop_) {
        // Dropping what the client sends lets the end of its stream come into view; unread bytes
        // would hide it from the peek.
        if (!client_gone(fd, true)) continue;
        std::lock_guard lock(mutex_);
        records_[record].client_closed = true;
        break;
    }
    {
        std::lock_guard lock(mutex_);
        --held_;
    }
    changed_.notify_all();
}

void RelayDouble::pair(int fd, std::size_t record, const std::string& id, const std::string& reason) {
    std::shared_ptr<Waiting> partner;
    std::shared_ptr<Waiting> mine;
    {
        std::lock_guard lock(mutex_);
        // Finding a partner and taking its entry is one step under the lock, so a waiting request
        // is taken at most once. With three requests for one id, the second joins the first and
        // the third starts waiting anew.
        auto found = waiting_.find(id);
        if (found != waiting_.end()) {
            partner = found->second;
            partner->taken = true;
            waiting_.erase(found);
        } else {
            mine = std::make_shared<Waiting>(Waiting{fd, record, reason});
            waiting_[id] = mine;
            ++held_;
        }
    }
    if (mine) {
        // Wait for the partner, who then carries this socket's stream until it is over (this
        // thread still closes it), or for the client to leave.
        while (true) {
            bool gone = stop_.load() || client_gone(fd, false);
            std::unique_lock lock(mutex_);
            // Looked at before acting on a client that has gone: once taken, the socket is in use
            // by the partner's thread and must stay open until that thread sets done. The request
            // stays in the held count until then.
            if (mine->taken) {
                changed_.wait(lock, [&] { return mine->done; });
                --held_;
                lock.unlock();
                forget(fd);
                return;
            }
            if (!gone) continue;
            // Removes the entry only if it is this request's own, so a later request with the same
            // id does not meet a socket that is about to close.
            if (auto found = waiting_.find(id); found != waiting_.end() && found->second == mine) waiting_.erase(found);
            // An end caused by the relay's own stop is not put down to the client.
            if (!stop_) records_[record].client_closed = true;
            --held_;
            lock.unlock();
            changed_.notify_all();
            forget(fd);
            return;
        }
    }
    ++meetings_;
    // The request that waited is answered first, each with the reason from its own script entry.
    // If either send fails, nothing is carried and both sockets are shut down.
    bool told = send_all(partner->fd, upgrade_head(partner->reason)) && send_all(fd, upgrade_head(reason));
    if (told) carry(partner->fd, fd);
    ::shutdown(partner->fd, SHUT_RDWR);
    ::shutdown(fd, SHUT_RDWR);
    forget(fd);
    {
        std::lock_guard lock(mutex_);
        // Set only after the last use of the partner's socket, because the waiting thread closes
        // it as soon as it sees this.
        partner->done = true;
    }
    changed_.notify_all();
}

void RelayDouble::carry(int a, int b) {
    std::array<char, 16384> buffer;
    while (!stop_) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 50 ms limit lets a quiet pair notice the stop flag.
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
            // The end of either stream ends both directions; the caller then shuts down both
            // sockets.
            if (n <= 0) return;
            // Index 1 - side picks the opposite socket: what arrives from a goes to b, and the
            // reverse.
            if (!send_all(fds[1 - side].fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace orva::test
