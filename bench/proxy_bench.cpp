// Speed of the local proxy: bytes through one CONNECT tunnel next to the same copy over a
// direct loopback connection, plain-http requests forwarded per second, and cached lookups.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "privacy/proxy.hpp"
#include "privacy/proxy_tunnel.hpp"

using namespace orva::core;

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

/// A loopback listener that serves each connection on its own detached thread.
std::uint16_t start_server(void (*serve)(int)) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1024);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread([listener, serve] {
        while (true) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) std::thread(serve, client).detach();
        }
    }).detach();
    return ntohs(address.sin_port);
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

struct Setup {
    std::uint16_t sink_port = start_server(sink);
    std::uint16_t http_port = start_server(small_http);
    LocalNetworkRule rule = new_local_network_rule();
    DohProxy proxy;
    Setup() {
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

constexpr std::size_t kBurst = 16;

/// Streams 16 MiB and waits until the sink has seen all of it; false when the copy broke off.
bool push_burst(int fd, const std::vector<char>& chunk) {
    char acks[kBurst];
    for (std::size_t i = 0; i < kBurst; ++i) {
        if (!send_all(fd, chunk.data(), chunk.size())) return false;
    }
    return ::recv(fd, acks, kBurst, MSG_WAITALL) == static_cast<ssize_t>(kBurst);
}

/// Streams 16 MiB per iteration.
void push_chunks(benchmark::State& state, int fd) {
    std::vector<char> chunk(kChunk, 'x');
    double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        if (!push_burst(fd, chunk)) {
            state.SkipWithError("the copy broke off");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * kChunk));
    // On a busy machine the wall-clock rate follows the CPU a copy costs more than anything else.
    state.counters["cpu_ms_per_GiB"] = (process_cpu_seconds() - cpu_before) * 1e3 * 1024.0 /
                                       static_cast<double>(state.iterations() * kBurst);
}

/// A tunnel through the proxy to the sink, or -1.
int open_sink_tunnel() {
    int fd = connect_loopback(setup().proxy.port);
    std::string request = "CONNECT localhost:" + std::to_string(setup().sink_port) + " HTTP/1.1\r\n\r\n";
    send_all(fd, request.data(), request.size());
    char reply[kProxyTunnelOpen.size()];
    if (::recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
    int fd = connect_loopback(setup().sink_port);
    push_chunks(state, fd);
    ::close(fd);
}
BENCHMARK(BM_DirectLoopbackCopy)->UseRealTime();

void BM_TunnelCopy(benchmark::State& state) {
    int fd = open_sink_tunnel();
    if (fd < 0) {
        state.SkipWithError("no tunnel");
        return;
    }
    push_chunks(state, fd);
    ::close(fd);
}
BENCHMARK(BM_TunnelCopy)->UseRealTime();

/// Each iteration streams 64 MiB direct, then 64 MiB through a tunnel, so that both copies meet
/// the same load on the machine; `tunnel_share` is the tunnel's rate as a share of the direct one.
void BM_TunnelShareOfDirect(benchmark::State& state) {
    int direct = connect_loopback(setup().sink_port);
    int tunnel = open_sink_tunnel();
    if (direct < 0 || tunnel < 0) {
        state.SkipWithError("no tunnel");
        if (direct >= 0) ::close(direct);
        if (tunnel >= 0) ::close(tunnel);
        return;
    }
    constexpr std::size_t kBurstsEach = 4;  // long enough that waking the idle side's threads hardly counts
    std::vector<char> chunk(kChunk, 'x');
    using Clock = std::chrono::steady_clock;
    Clock::duration direct_time{};
    Clock::duration tunnel_time{};
    for (auto _ : state) {
        bool ok = true;
        auto start = Clock::now();
        for (std::size_t i = 0; i < kBurstsEach && ok; ++i) ok = push_burst(direct, chunk);
        auto middle = Clock::now();
        for (std::size_t i = 0; i < kBurstsEach && ok; ++i) ok = push_burst(tunnel, chunk);
        auto end = Clock::now();
        if (!ok) {
            state.SkipWithError("the copy broke off");
            break;
        }
        direct_time += middle - start;
        tunnel_time += end - middle;
    }
    ::close(direct);
    ::close(tunnel);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBurstsEach * kBurst * kChunk));
    if (tunnel_time.count() > 0) {
        state.counters["tunnel_share"] = std::chrono::duration<double>(direct_time).count() /
                                         std::chrono::duration<double>(tunnel_time).count();
    }
}
BENCHMARK(BM_TunnelShareOfDirect)->UseRealTime();

void BM_PlainHttpRequests(benchmark::State& state) {
    std::string request = "GET http://127.0.0.1:" + std::to_string(setup().http_port) +
                          "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n";
    char buffer[4096];
    for (auto _ : state) {
        int fd = connect_loopback(setup().proxy.port);
        send_all(fd, request.data(), request.size());
        std::size_t total = 0;
        while (true) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (total == 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainHttpRequests)->UseRealTime();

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
