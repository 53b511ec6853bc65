// Test helper: a stand-in for the owner's relay server on 127.0.0.1, plain or TLS (with the test
// run's own CA). It reads each "orva-relay" upgrade request, records it (checking a signed one's
// key hash and Ed25519 signature on its own), and answers as scripted: pair it with the other
// request for the same meeting id (101, then bytes carried both ways), any status line, a close,
// raw bytes, or nothing at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <functional>

namespace orva::test {

struct TestCa;
class LoopbackServer;

/// What the relay does with one request.
struct RelayAnswer {
    enum class Kind { Pair, Status, Close, Hang, Raw };
    Kind kind = Kind::Pair;
    int code = 101;
    std::string text = "Switching Protocols";  ///< the reason phrase (Pair, Status) or the bytes (Raw)

    /// Waits for the other request with the same id; both then get "101 <reason>".
    static RelayAnswer pair(std::string reason = "Switching Protocols") { return {Kind::Pair, 101, std::move(reason)}; }
    /// "HTTP/1.1 <code> <reason>", then the connection is closed.
    static RelayAnswer status(int code, std::string reason = "Refused") {
        return {Kind::Status, code, std::move(reason)};
    }
    /// Closes the connection without a word.
    static RelayAnswer close() { return {Kind::Close, 0, {}}; }
    /// Never answers; holds the connection until the client closes it.
    static RelayAnswer hang() { return {Kind::Hang, 0, {}}; }
    /// Sends exactly these bytes, then holds the connection like `hang`.
    static RelayAnswer raw(std::string bytes) { return {Kind::Raw, 0, std::move(bytes)}; }
};

/// One request as the relay read it.
struct RelayRequestRecord {
    std::string head;  ///< the whole head, blank line included
    std::string method, path, version;
    std::vector<std::pair<std::string, std::string>> headers;  ///< names in lower case
    std::string id;                ///< the meeting id of the path; empty when the path has none
    std::string key_hash;          ///< the account part of a signed path ("/v1/a/<hash>/relay/<id>")
    bool signature_valid = false;  ///< a signed path whose headers verify
    bool client_closed = false;    ///< the client closed while the relay held the request

    /// The value of the header (name in lower case), or empty.
    std::string header(std::string_view name) const;
};

class RelayDouble {
public:
    enum class Mode { Plain, Tls };

    /// Listens on 127.0.0.1; `ca` (needed for TLS) gives the server certificate.
    explicit RelayDouble(Mode mode = Mode::Plain, const TestCa* ca = nullptr);
    ~RelayDouble();
    RelayDouble(const RelayDouble&) = delete;
    RelayDouble& operator=(const RelayDouble&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string address() const;

    /// Answers for the next requests, in arrival order; once they are used up, requests pair.
    void script(std::vector<RelayAnswer> answers);

    std::vector<RelayRequestRecord> requests() const;
    /// Waits until at least `count` requests were read.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Waits until the request with this index was closed by its client while held.
    bool wait_for_client_close(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// How many pairs were joined.
    int meetings() const { return meetings_.load(); }
    /// Requests held right now: waiting for a partner or hanging.
    std::size_t held() const;
    /// The server name (SNI) each TLS connection sent, empty where it sent none, in order.
    std::vector<std::string> tls_server_names() const;

private:
    struct Waiting {
        int fd;
        std::size_t record;
        std::string reason;
        bool taken = false;  ///< a partner came and carries the stream
        bool done = false;   ///< the partner has finished with the stream
    };

    void serve_tls(int fd);
    void serve(int fd);
    void answer(int fd, std::size_t record, const RelayAnswer& answer);
    void hold(int fd, std::size_t record);
    void pair(int fd, std::size_t record, const std::string& id, const std::string& reason);
    void carry(int a, int b);
    void start_worker(std::function<void()> body);
    void watch(int fd);
    void forget(int fd);

    Mode mode_;
    const TestCa* ca_;
    std::unique_ptr<LoopbackServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> meetings_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<RelayAnswer> script_;
    std::vector<RelayRequestRecord> records_;
    std::vector<std::string> server_names_;
    std::map<std::string, std::shared_ptr<Waiting>> waiting_;
    std::vector<int> live_fds_;
    std::size_t held_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace orva::test
