// Test helpers for network tests on loopback: a test certificate authority, programs running in
// the background, small loopback servers, and counts of open files and threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orva::test {

/// A certificate authority made with openssl for this test run, and a server certificate it
/// signed for 127.0.0.1, "localhost" and "site.example".
struct TestCa {
    std::filesystem::path dir;
    std::filesystem::path ca_cert, server_cert, server_key;
    std::string ca_pem;

    static TestCa make();
    TestCa() = default;
    TestCa(TestCa&& other) noexcept;
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();
};

/// A program run in the background; it is ended (SIGTERM) when this goes away.
class BackgroundProcess {
public:
    /// Starts `argv` and waits for a line of its standard output that begins with `ready`;
    /// `ready_line` then holds that line.
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& ready);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running() const { return pid_ > 0 && !ready_line.empty(); }
    std::string ready_line;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

/// The fake DNS-over-HTTPS resolver (doh_server.py) with its configuration and request log.
class FakeResolver {
public:
    FakeResolver(const TestCa& ca, const std::string& config_json);
    std::string endpoint() const;
    void set_config(const std::string& config_json);
    /// The logged requests, one "name type content-type accept user-agent" text each.
    std::vector<std::string> requests() const;
    void clear_log();

private:
    std::filesystem::path config_, log_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

/// A TCP listener on 127.0.0.1 (or ::1) that runs `serve` on a thread of its own for every
/// connection (the function owns and closes the socket).
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> serve, bool ipv6 = false);
    ~LoopbackServer();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::function<void(int)> serve_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

/// Sends every byte (MSG_NOSIGNAL).
bool send_text(int fd, std::string_view text);
/// Reads until the peer closes or `limit` bytes arrived; gives up after `seconds`.
std::string read_until_close(int fd, std::size_t limit = 1 << 20, int seconds = 20);
/// Reads exactly `count` bytes unless the stream ends first.
std::string read_exactly(int fd, std::size_t count, int seconds = 20);
/// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

/// Entries of /proc/self/fd and /proc/self/task.
std::size_t open_fd_count();
std::size_t thread_count();

/// Waits up to `seconds` for `condition`.
bool eventually(const std::function<bool()>& condition, int seconds = 20);

}  // namespace orva::test
