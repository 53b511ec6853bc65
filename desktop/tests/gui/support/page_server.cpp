/*
 * Runs a loopback HTTP server inside the test process. One thread accepts connections and gives
 * each its own worker, which reads requests, records their first lines and sends back what the
 * handler answers. The mutex guards the recorded lines and the worker list. The handler runs
 * outside it, on the worker threads, so it may call count() but must bear being called from
 * several connections at once.
 */
#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orva::desktop::test {

PageServer::PageServer(Handler handler, AcceptHook on_accept)
    : handler_(std::move(handler)), on_accept_(std::move(on_accept)) {
    thread_ = std::thread([this] {
        for (;;) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            int c = accept(listener_.socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
            // The destructor's shutdown of the listening socket makes accept fail, which is how
            // this thread ends.
            if (c < 0) return;
            if (on_accept_) on_accept_(ntohs(peer.sin_port));
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    });
}

PageServer::~PageServer() {
    stopping_ = true;
    shutdown(listener_.socket.fd(), SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> done;
    {
        // The workers are joined without the lock, because serve() takes the same mutex to record
        // a request and could otherwise never finish.
        std::lock_guard lock(mutex_);
        done.swap(workers_);
    }
    for (auto& w : done) w.join();
}

int PageServer::count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_) n += r.find(needle) != std::string::npos;
    return n;
}

void PageServer::serve(int c) {
    // Idle connections are kept while the server runs; the timeout only lets them notice its end.
    timeval timeout{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string buffer;
    while (!stopping_) {
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            char chunk[4096];
            ssize_t got = recv(c, chunk, sizeof chunk, 0);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        std::string line = buffer.substr(0, buffer.find("\r\n"));
        // Bytes after the blank line stay in the buffer, so a second request that came in the same
        // read is answered without another recv.
        buffer.erase(0, end + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
        }
        PageReply reply = handler_(line);
        std::string response = "HTTP/1.1 " + reply.status +
                               "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
        for (const auto& header : reply.headers) response += header + "\r\n";
        if (reply.close) response += "Connection: close\r\n";
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        // With MSG_NOSIGNAL a peer that has gone makes send fail instead of raising SIGPIPE, which
        // would end the test process.
        if (send(c, response.data(), response.size(), MSG_NOSIGNAL) < 0 || reply.close) break;
    }
    close(c);
}

}  // namespace orva::desktop::test
