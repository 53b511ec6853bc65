/*
 * Serves a table of canned answers over TLS on loopback. LoopbackServer runs `serve` on a thread
 * of its own for each connection, which does the handshake, reads one request head, logs its path,
 * sends one reply and closes. Tests change the table and read the log from their own threads, so
 * `mutex_` guards both. The TestCa is held by reference and its certificate files are read anew
 * for each connection, so it must outlive this object.
 */
#include "support/https_files.hpp"

#include <csignal>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/tls_library.hpp"

namespace orva::test {

HttpsFiles::HttpsFiles(const TestCa& ca) : ca_(ca) {
    server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

// Joins the accepting thread and the workers while the table and mutex they use still exist.
HttpsFiles::~HttpsFiles() { server_.reset(); }

std::string HttpsFiles::base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

void HttpsFiles::put(const std::string& path, std::string body, int status, std::string headers) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, std::move(body), std::move(headers)};
}

void HttpsFiles::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_.erase(path);
}

std::vector<std::string> HttpsFiles::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string HttpsFiles::last_user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
}

void HttpsFiles::serve(int fd) {
    // SSL_write goes through a plain write, which raises SIGPIPE when the client has gone.
    // Blocking it here affects this worker thread alone.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    core::start_tls_library();
    // A client that connects and sends nothing would otherwise hold this worker, and the
    // destructor that joins it, for good.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    bool ready = context && SSL_CTX_use_certificate_chain_file(context, ca_.server_cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(context, ca_.server_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 (ssl = SSL_new(context)) != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    std::string head;
    char buffer[4096];
    // Reading also stops at 64 KiB without a blank line; what has come by then is still answered.
    while (ready && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            ready = false;
            break;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    if (ready) {
        std::string_view line(head);
        line = line.substr(0, line.find("\r\n"));
        // For anything but GET the path stays empty and is logged that way.
        std::string path;
        if (line.starts_with("GET ")) {
            line.remove_prefix(4);
            path = std::string(line.substr(0, line.find(' ')));
        }
        Answer answer{404, "not here", ""};
        {
            // The answer is copied under the lock, so `put` or `remove` can't change it while it
            // is being sent.
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            auto agent = head.find("\r\nUser-Agent: ");
            if (agent != std::string::npos) {
                // 14 is the length of the searched text: 2 for the line break and 12 for the name,
                // colon and space.
                auto start = agent + 14;
                user_agent_ = head.substr(start, head.find("\r\n", start) - start);
            }
            if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                            " Answer\r\nContent-Length: " + std::to_string(answer.body.size()) +
                            "\r\nConnection: close\r\n" + answer.headers + "\r\n" + answer.body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            int chunk = static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 20));
            int n = SSL_write(ssl, reply.data() + sent, chunk);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        (void)SSL_shutdown(ssl);
    }
    // A failed handshake also ends up here; both free calls accept null.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
}

}  // namespace orva::test
