// A small HTTP server on 127.0.0.1 for the real-engine tests. It answers requests in origin form
// and in absolute form alike, so it serves a site or stands in for the shell's proxy. Each
// connection gets a thread of its own; every request line is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace orva::desktop::test {

struct PageReply {
    PageReply(std::string status, std::string body, std::vector<std::string> headers = {}, bool close = false)
        : status(std::move(status)), body(std::move(body)), headers(std::move(headers)), close(close) {}

    std::string status;
    std::string body;
    /// Further header lines, each without its line end.
    std::vector<std::string> headers;
    /// Closes the connection after this reply.
    bool close;
};

class PageServer {
public:
    /// Answers each request from its request line ("GET /a.html HTTP/1.1").
    using Handler = std::function<PageReply(const std::string& line)>;
    /// Told the peer's port of each connection, on the accepting thread, before it is served.
    using AcceptHook = std::function<void(std::uint16_t peer_port)>;

    explicit PageServer(Handler handler, AcceptHook on_accept = {});
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    /// How many request lines so far hold `needle`.
    int count(const std::string& needle);

    std::uint16_t port() const { return listener_.port; }

private:
    void serve(int connection);

    Handler handler_;
    AcceptHook on_accept_;
    orva::test::LoopbackListener listener_ = orva::test::LoopbackListener::open();
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace orva::desktop::test
