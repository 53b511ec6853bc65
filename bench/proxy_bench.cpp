// Speed of the local proxy, each figure measured side by side with its reference in the same
// iterations, so that both meet the same load on the machine: bytes through a CONNECT tunnel next
// to the same copy over a direct loopback connection and through tinyproxy (Debian's, started by
// this bench on loopback), plain-http requests per second next to tinyproxy's at 1, 64 and 256
// clients at once, and cached lookups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "privacy/proxy.hpp"
#include "privacy/proxy_tunnel.hpp"

using namespace orva::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 1 << 20;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// A loopback listener and its port.
std::pair<int, std::uint16_t> listen_loopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return {listener, ntohs(address.sin_port)};
}

/// A loopback listener that serves each connection on its own detached thread.
std::uint16_t start_server(void (*serve)(int)) {
    auto [listener, port] = listen_loopback();
    std::thread([listener, serve] {
        while (true) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) std::thread(serve, client).detach();
        }
    }).detach();
    return port;
}

/// A loopback listener served by a fixed crew of threads, each taking the next connection:
/// short requests cost the server no thread creation, so the proxies' own costs show.
std::uint16_t start_crew_server(void (*serve)(int), std::size_t threads) {
    auto [listener, port] = listen_loopback();
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread([listener, serve] {
            while (true) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) serve(client);
            }
        }).detach();
    }
    return port;
}

/// Reads and answers one byte for every 1 MiB received.
void sink(int fd) {
    std::vector<char> buffer(kChunk);
    std::size_t received = 0;
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        while (received >= kChunk) {
            received -= kChunk;
            if (!send_all(fd, "k", 1)) break;
        }
    }
    ::close(fd);
}

void small_http(int fd) {
    char buffer[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    send_all(fd, kReply, sizeof kReply - 1);
    ::close(fd);
}

/// Debian's tinyproxy on a loopback port of its own, ended when the bench ends.
class Tinyproxy {
public:
    Tinyproxy() {
        dir_ = std::filesystem::temp_directory_path() / ("proxy_bench_tinyproxy." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        auto [probe, port] = listen_loopback();
        ::close(probe);
        port_ = port;
        auto config = dir_ / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 1024\n"
                              << "LogLevel Critical\nDisableViaHeader Yes\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts connections.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            int fd = connect_loopback(port_);
            if (fd >= 0) {
                ::close(fd);
                ready_ = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

struct Setup {
    std::uint16_t sink_port = start_server(sink);
    std::uint16_t http_port = start_crew_server(small_http, 16);
    LocalNetworkRule rule = new_local_network_rule();
    DohProxy proxy;
    Tinyproxy tinyproxy;
    Setup() {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        rule.local_targets_allowed->store(true);
        proxy = start_doh_proxy({{}, ""}, {}, rule).value();
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

/// CPU time of the whole process (every thread: the client, the proxy, the sink) in seconds.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// CPU time of tinyproxy's process (a child that is still running) in seconds.
double child_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        auto space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr std::size_t kBurst = 16;

/// Streams 16 MiB and waits until the sink has seen all of it; false when the copy broke off.
bool push_burst(int fd, const std::vector<char>& chunk) {
    char acks[kBurst];
    for (std::size_t i = 0; i < kBurst; ++i) {
        if (!send_all(fd, chunk.data(), chunk.size())) return false;
    }
    return ::recv(fd, acks, kBurst, MSG_WAITALL) == static_cast<ssize_t>(kBurst);
}

/// A tunnel through the proxy on `proxy_port` to the sink, or -1.
int open_sink_tunnel(std::uint16_t proxy_port) {
    int fd = connect_loopback(proxy_port);
    if (fd < 0) return -1;
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(setup().sink_port) + " HTTP/1.1\r\n\r\n";
    send_all(fd, request.data(), request.size());
    // The replies differ in length: read up to the end of the head.
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply.push_back(c);
    if (!reply.starts_with("HTTP/1.") || reply.find(" 200 ") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
    int fd = connect_loopback(setup().sink_port);
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state) {
        if (!push_burst(fd, chunk)) {
            state.SkipWithError("the copy broke off");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * kChunk));
}
BENCHMARK(BM_DirectLoopbackCopy)->UseRealTime();

/// Each iteration streams 16 MiB three ways, in an order that turns with every iteration: over a
/// direct loopback connection, through Orva's tunnel and through tinyproxy's. The time reported
/// is Orva's; `orva_share` and `tinyproxy_share` are each tunnel's rate as a share of the direct
/// one, `orva_vs_tinyproxy` Orva's rate over tinyproxy's, and the `cpu_` figures the same
/// ratios of the CPU each copy cost (what a busy machine's throughput follows).
constexpr std::size_t kBurstsPerWay = 4;

void BM_TunnelCopy(benchmark::State& state) {
    auto& bench = setup();
    bool with_tinyproxy = bench.tinyproxy.ready();
    int ends[3] = {connect_loopback(bench.sink_port), open_sink_tunnel(bench.proxy.port),
                   with_tinyproxy ? open_sink_tunnel(bench.tinyproxy.port()) : -1};
    if (ends[0] < 0 || ends[1] < 0 || (with_tinyproxy && ends[2] < 0)) {
        state.SkipWithError("no tunnel");
        for (int fd : ends) {
            if (fd >= 0) ::close(fd);
        }
        return;
    }
    std::vector<char> chunk(kChunk, 'x');
    double wall[3] = {0, 0, 0};
    double cpu[3] = {0, 0, 0};
    std::size_t turn = 0;
    for (auto _ : state) {
        bool ok = true;
        for (std::size_t k = 0; k < 3 && ok; ++k) {
            std::size_t way = (turn + k) % 3;
            if (ends[way] < 0) continue;
            double cpu_before = process_cpu_seconds();
            // tinyproxy's copy runs in its own process.
            double child_before = way == 2 ? child_cpu_seconds(bench.tinyproxy.pid()) : 0;
            auto start = Clock::now();
            for (std::size_t i = 0; i < kBurstsPerWay && ok; ++i) ok = push_burst(ends[way], chunk);
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            wall[way] += seconds;
            cpu[way] += process_cpu_seconds() - cpu_before;
            if (way == 2) cpu[way] += child_cpu_seconds(bench.tinyproxy.pid()) - child_before;
            if (way == 1) state.SetIterationTime(seconds);
        }
        ++turn;
        if (!ok) {
            state.SkipWithError("the copy broke off");
            break;
        }
    }
    for (int fd : ends) {
        if (fd >= 0) ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurstsPerWay * kBurst * kChunk));
    if (wall[1] > 0) {
        state.counters["orva_share"] = wall[0] / wall[1];
        state.counters["cpu_orva_share"] = cpu[0] / cpu[1];
    }
    if (wall[2] > 0) {
        state.counters["tinyproxy_share"] = wall[0] / wall[2];
        state.counters["orva_vs_tinyproxy"] = wall[2] / wall[1];
        state.counters["cpu_orva_vs_tinyproxy"] = cpu[2] / cpu[1];
    } else {
        state.SetLabel("tinyproxy is not installed: no comparison");
    }
}

BENCHMARK(BM_TunnelCopy)->UseManualTime()->MinTime(2.0);

/// Clients that each send plain http requests one after another, all at once, in rounds.
class ClientCrew {
public:
    explicit ClientCrew(std::size_t count)
        : start_(static_cast<std::ptrdiff_t>(count + 1)),
          done_(static_cast<std::ptrdiff_t>(count + 1)),
          latencies_(count) {
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { client(i); });
    }
    ~ClientCrew() {
        stop_ = true;
        start_.arrive_and_wait();
        for (auto& thread : threads_) thread.join();
    }
    ClientCrew(const ClientCrew&) = delete;
    ClientCrew& operator=(const ClientCrew&) = delete;

    struct Round {
        double seconds = 0;
        std::size_t served = 0;
        std::size_t failed = 0;
        std::vector<double> latencies;  // microseconds, one per served request
    };

    /// Every client sends `each` requests through the proxy on `proxy_port`.
    Round round(std::uint16_t proxy_port, std::size_t each) {
        port_ = proxy_port;
        each_ = each;
        failed_ = 0;
        start_.arrive_and_wait();
        auto began = Clock::now();
        done_.arrive_and_wait();
        Round result;
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        result.failed = failed_.load();
        for (auto& mine : latencies_) {
            result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
            mine.clear();
        }
        result.served = result.latencies.size();
        return result;
    }

private:
    void client(std::size_t index) {
        char buffer[4096];
        while (true) {
            start_.arrive_and_wait();
            if (stop_) return;
            std::string request = "GET http://127.0.0.1:" + std::to_string(setup().http_port) +
                                  "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
            for (std::size_t i = 0; i < each_; ++i) {
                auto began = Clock::now();
                int fd = connect_loopback(port_);
                std::size_t total = 0;
                bool answered = false;
                if (fd >= 0) {
                    send_all(fd, request.data(), request.size());
                    while (true) {
                        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        if (total == 0) answered = n >= 7 && std::memcmp(buffer, "HTTP/1.", 7) == 0;
                        total += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                }
                if (answered) {
                    latencies_[index].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - began).count());
                } else {
                    failed_.fetch_add(1);
                }
            }
            done_.arrive_and_wait();
        }
    }

    std::barrier<> start_;
    std::barrier<> done_;
    std::vector<std::thread> threads_;
    std::vector<std::vector<double>> latencies_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> failed_{0};
    std::uint16_t port_ = 0;
    std::size_t each_ = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

/// Each iteration is one round through Orva, one through tinyproxy and one straight to the
/// server (which ignores the request's form), in an order that turns: every client sends its
/// requests one after another, all clients at once. The time reported is Orva's round;
/// `orva_rps`, `tinyproxy_rps` and `direct_rps` are requests answered per second,
/// `orva_vs_tinyproxy` the first two's ratio, the `p50_us` figures the median time of one request, and `orva_failed` requests
/// that got no reply (a client over the 256-connection limit is closed without one).
void BM_PlainHttp(benchmark::State& state) {
    auto& bench = setup();
    auto clients = static_cast<std::size_t>(state.range(0));
    std::size_t each = std::max<std::size_t>(4, 1024 / clients);
    ClientCrew crew(clients);
    ClientCrew::Round total[3];
    std::vector<double> latencies[3];
    std::uint16_t ports[3] = {bench.proxy.port, bench.tinyproxy.port(), bench.http_port};
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < 3; ++k) {
            std::size_t way = (turn + k) % 3;
            if (way == 1 && !bench.tinyproxy.ready()) continue;
            auto round = crew.round(ports[way], each);
            total[way].seconds += round.seconds;
            total[way].served += round.served;
            total[way].failed += round.failed;
            latencies[way].insert(latencies[way].end(), round.latencies.begin(), round.latencies.end());
            if (way == 0) state.SetIterationTime(round.seconds);
        }
        ++turn;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total[0].served));
    double orva_rps = total[0].seconds > 0 ? static_cast<double>(total[0].served) / total[0].seconds : 0;
    state.counters["orva_rps"] = orva_rps;
    state.counters["orva_p50_us"] = median(latencies[0]);
    state.counters["orva_failed"] = static_cast<double>(total[0].failed);
    if (total[2].seconds > 0) {
        state.counters["direct_rps"] = static_cast<double>(total[2].served) / total[2].seconds;
    }
    if (total[1].seconds > 0) {
        double tinyproxy_rps = static_cast<double>(total[1].served) / total[1].seconds;
        state.counters["tinyproxy_rps"] = tinyproxy_rps;
        state.counters["tinyproxy_p50_us"] = median(latencies[1]);
        state.counters["tinyproxy_failed"] = static_cast<double>(total[1].failed);
        state.counters["orva_vs_tinyproxy"] = tinyproxy_rps > 0 ? orva_rps / tinyproxy_rps : 0;
    } else {
        state.SetLabel("tinyproxy is not installed: no comparison");
    }
}
BENCHMARK(BM_PlainHttp)->ArgName("clients")->Arg(1)->Arg(64)->Arg(256)->UseManualTime()->MinTime(1.0);

void BM_CachedLookup(benchmark::State& state) {
    auto& proxy = setup().proxy;
    {
        std::lock_guard lock(proxy.dns_cache->mutex);
        proxy.dns_cache->entries["cached.example"] = {{IpAddress::v4(198, 18, 0, 1)},
                                                      ProxyClock::now() + std::chrono::hours(1)};
    }
    DohClient client("orva-dns/1.0", std::chrono::milliseconds(8000), "");
    std::vector<std::string> endpoints;
    for (auto _ : state) {
        auto addresses = resolve_host(proxy, client, endpoints, "cached.example");
        benchmark::DoNotOptimize(addresses.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CachedLookup);

}  // namespace
