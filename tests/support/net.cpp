/*
 * Gives network tests a throwaway certificate authority, helper processes, local servers and
 * socket calls with time limits. TestCa::make writes its files into a temporary folder with the
 * openssl command. FakeResolver keeps its config and log in that same folder and runs a Python
 * server through BackgroundProcess, so the TestCa must outlive it. LoopbackServer works inside the
 * test process instead, with one thread accepting and one more for each connection.
 */
#include "support/net.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

extern char** environ;

namespace orva::test {
namespace {

bool run_quietly(const std::vector<std::string>& argv) { return run_process(argv).exit_code == 0; }

// A file that can't be opened gives an empty text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestCa TestCa::make() {
    TestCa ca;
    ca.dir = make_temp_dir();
    ca.ca_cert = ca.dir / "ca.pem";
    ca.server_cert = ca.dir / "server.pem";
    ca.server_key = ca.dir / "server.key";
    auto d = [&](const char* name) { return (ca.dir / name).string(); };
    std::string ext = d("ext.cnf");
    // The temporary stream is closed at the end of this statement, so openssl finds the file
    // complete. Clients check the address or name they connect to against these alternative names.
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:site.example\nbasicConstraints=CA:FALSE\n";
    // Each command needs files from the ones before (the CA's key and certificate, then the
    // signing request), so the chain stops at the first failure.
    bool ok = run_quietly({"openssl",
                           "req",
                           "-x509",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:P-256",
                           "-nodes",
                           "-keyout",
                           d("ca.key"),
                           "-out",
                           ca.ca_cert.string(),
                           "-subj",
                           "/CN=Orva test CA",
                           "-days",
                           "2",
                           "-addext",
                           "basicConstraints=critical,CA:TRUE",
                           "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"}) &&
              run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", ca.server_key.string(), "-out", d("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
              run_quietly({"openssl", "x509", "-req", "-in", d("server.csr"), "-CA", ca.ca_cert.string(), "-CAkey",
                           d("ca.key"), "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile",
                           ext});
    // An empty `ca_pem` is the sign that a command failed; the paths are set either way.
    if (ok) ca.ca_pem = read_text(ca.ca_cert);
    return ca;
}

TestCa::TestCa(TestCa&& other) noexcept
    : dir(std::move(other.dir)),
      ca_cert(std::move(other.ca_cert)),
      server_cert(std::move(other.server_cert)),
      server_key(std::move(other.server_key)),
      ca_pem(std::move(other.ca_pem)) {
    // A moved-from path has no guaranteed value. Unless it is cleared, the old object's destructor
    // could delete the folder the new one now owns.
    other.dir.clear();
}

TestCa::~TestCa() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

// Returns once the program prints a line starting with `ready`, or after 20 seconds, or when its
// output ends. In the last two cases `ready_line` stays empty. Standard error is not redirected.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& ready) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        // Waits in slices of 200 ms, so a silent program can't hold the loop past the deadline by
        // more than that.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // One byte at a time, so nothing after the ready line is taken from the pipe.
        if (::read(out_, &c, 1) != 1) break;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.starts_with(ready)) {
            ready_line = line;
            return;
        }
        line.clear();
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting after the signal reaps the child, which would otherwise stay a zombie until the
        // test process ends.
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

FakeResolver::FakeResolver(const TestCa& ca, const std::string& config_json) {
    auto dir = ca.dir;
    static std::atomic<int> serial{0};
    // Process id and a running number, such as "4711-0" and "4711-1", keep resolvers that share
    // one CA folder apart.
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    config_ = dir / ("resolver-" + tag + ".json");
    log_ = dir / ("resolver-" + tag + ".log");
    // Config and log are both in place before the server starts with their paths.
    set_config(config_json);
    clear_log();
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", (source_dir() / "tests/support/doh_server.py").string(),
                                 ca.server_cert.string(), ca.server_key.string(), config_.string(), log_.string()},
        "PORT ");
    // "PORT 8443" without its first 5 characters gives 8443.
    if (process_->running()) port_ = std::stoi(process_->ready_line.substr(5));
}

std::string FakeResolver::endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }

void FakeResolver::set_config(const std::string& config_json) {
    // Written beside the config and then renamed over it: the rename replaces the file in one
    // step, so a server reading it meanwhile gets the old or the new text, not half of one.
    auto temp = config_;
    temp += ".tmp";
    std::ofstream(temp) << config_json;
    std::filesystem::rename(temp, config_);
}

std::vector<std::string> FakeResolver::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeResolver::clear_log() { std::ofstream(log_, std::ios::trunc); }

// Listens before the thread starts, so a client can connect as soon as the constructor returns.
// `serve` gets the accepted descriptor and has to close it.
LoopbackServer::LoopbackServer(std::function<void(int)> serve, bool ipv6) : serve_(std::move(serve)) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length);
    ::listen(listener_, 1024);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
    // The address was bound with port 0, so the system chose a free one; getsockname has filled it
    // in.
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Wakes every 100 ms to look at `stop_`, which bounds how long the destructor waits
            // for this thread.
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] { serve_(client); });
        }
    });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    // The accepting thread goes first, so no worker is added while the workers are joined. The
    // destructor then waits until every `serve` call has returned.
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
}

// One send may take just part of the text, so it goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into a false result instead of SIGPIPE.
bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_until_close(int fd, std::size_t limit, int seconds) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[16384];
    while (out.size() < limit && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // Asks for no more than is still wanted, so later bytes stay in the socket: with a limit
        // of 20000, a first read of 16384 leaves at most 3616 for the next.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The result is shorter than `count` when the peer closes or the time runs out.
std::string read_exactly(int fd, std::size_t count, int seconds) { return read_until_close(fd, count, seconds); }

// The caller owns the descriptor; -1 means the connection failed.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The count includes the descriptor that listing the folder itself opens, so compare it with
// another count from here, not with a fixed number.
std::size_t open_fd_count() {
    std::size_t count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t thread_count() {
    // ThreadSanitizer starts a helper thread of its own at the program's first thread start and
    // keeps it: start one thread before the first count, so a count taken before a case's first
    // thread is not one short of every count after it.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    std::size_t count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

bool eventually(const std::function<bool()>& condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so the condition is tested at least once even with 0
    // seconds.
    return condition();
}

}  // namespace orva::test
