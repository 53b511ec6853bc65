// Link throughput for the largest messages over a pipe and over loopback TCP, and handshakes per
// second, each beside a reference measured in the same run:
// - over a pipe, "vs_raw" divides the link's rate by the raw ChaCha20-Poly1305 (IETF) rate of the
//   same buffer; goal at least 0.8 (for the whole link with the sender and the receiver on two
//   threads; each half on its own is shown too);
// - over TCP, "vs_pipeline" divides it by a raw pipeline that seals, sends over loopback TCP with
//   a length prefix and opens the same messages on two threads; goal at least 0.95;
// - handshakes, "vs_bound" divides them by the rate of their public-key work alone (6 X25519
//   agreements and 2 key generations); goal at least 2,500 handshakes a second.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "support/loopback.hpp"
#include "base/channel.hpp"
#include "link/link.hpp"

using namespace orva::core;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = kMaxLinkPlaintext;  // the largest message, just under 64 KiB
constexpr int kBatch = 32;                           // messages sent per iteration (2 MiB)

std::atomic<double> raw_bytes_per_second{0};
std::atomic<double> pipeline_bytes_per_second{0};
std::atomic<double> bound_handshakes_per_second{0};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_RawChaCha20Poly1305(benchmark::State& state) {
    init_crypto();
    Bytes plaintext(kMessage, 0x42);
    Bytes ciphertext(kMessage + kNoiseTagSize);
    Key32 key = random_key32();
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    std::uint64_t counter = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, sizeof counter);
        ++counter;
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(ciphertext.data(), &written, plaintext.data(), plaintext.size(),
                                                  nullptr, 0, nullptr, nonce, key.data());
        benchmark::DoNotOptimize(ciphertext.data());
    }
    double rate = static_cast<double>(state.iterations()) * kMessage / seconds_since(start);
    raw_bytes_per_second = rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

// The reference for the link over TCP: the same messages sealed, sent with a 2-byte length over
// loopback TCP and opened by a second thread, with nothing else in the way.
void BM_RawPipelineOverLoopbackTcp(benchmark::State& state) {
    init_crypto();
    auto [a, b] = orva::test::loopback_pair();
    Key32 key = random_key32();
    std::atomic<std::int64_t> opened{0};
    std::thread receiver([&, fd = b.fd()] {
        Bytes box(kMessage + kNoiseTagSize);
        Bytes plain(kMessage);
        std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
        std::uint64_t counter = 0;
        for (;;) {
            std::uint8_t length[2];
            if (!read_all(fd, length, 2)) return;
            std::size_t size = (std::size_t{length[0]} << 8) | length[1];
            if (size == 0 || !read_all(fd, box.data(), size)) return;
            std::memcpy(nonce + 4, &counter, sizeof counter);
            ++counter;
            unsigned long long written = 0;
            if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, box.data(), size, nullptr, 0,
                                                          nonce, key.data()) != 0)
                std::abort();
            opened.fetch_add(1, std::memory_order_release);
        }
    });
    Bytes message(kMessage, 0x42);
    Bytes frame(2 + kMessage + kNoiseTagSize);
    frame[0] = static_cast<std::uint8_t>((kMessage + kNoiseTagSize) >> 8);
    frame[1] = static_cast<std::uint8_t>(kMessage + kNoiseTagSize);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    std::uint64_t counter = 0;
    std::int64_t sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(nonce + 4, &counter, sizeof counter);
            ++counter;
            unsigned long long written = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(frame.data() + 2, &written, message.data(), message.size(),
                                                      nullptr, 0, nullptr, nonce, key.data());
            if (!write_all(a.fd(), frame.data(), frame.size())) state.SkipWithError("send failed");
            ++sent;
        }
        while (opened.load(std::memory_order_acquire) < sent - kBatch) std::this_thread::yield();
    }
    while (opened.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    pipeline_bytes_per_second = static_cast<double>(sent) * kMessage / seconds_since(start);
    std::uint8_t end[2] = {0, 0};
    (void)write_all(a.fd(), end, 2);
    receiver.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kMessage));
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The bound of a handshake: its public-key work alone, 2 key generations and 6 agreements, per
// second of this thread's own CPU time, as it is printed, so that time lost to other programs on
// a busy machine never lowers the bound the handshakes are divided by.
void BM_HandshakePublicKeyWork(benchmark::State& state) {
    init_crypto();
    std::uint8_t secret[2][32], public_key[2][32], shared[32];
    double start = thread_cpu_seconds();
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) crypto_box_keypair(public_key[k], secret[k]);
        for (int i = 0; i < 6; ++i)
            benchmark::DoNotOptimize(crypto_scalarmult(shared, secret[i % 2], public_key[(i / 2) % 2]));
    }
    bound_handshakes_per_second = static_cast<double>(state.iterations()) / (thread_cpu_seconds() - start);
    state.SetItemsProcessed(state.iterations());
}

/// Counts what a reader thread has received, so an iteration ends only when its batch is in.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t count = 0;

    void add() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    void wait_for(std::int64_t wanted) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= wanted; });
    }
};

void run_throughput(benchmark::State& state, Transport a, Transport b, bool over_tcp) {
    Key32 initiator_key = random_key32();
    Key32 responder_key = random_key32();
    Result<Link> responder = fail(CoreError::io());
    std::thread accepting([&] { responder = accept_link(std::move(b), responder_key); });
    auto initiator = connect_link(std::move(a), initiator_key);
    accepting.join();
    if (!initiator || !responder) {
        state.SkipWithError("handshake failed");
        return;
    }
    Received received;
    std::thread reader([&] {
        while (auto message = link_recv(responder->reader)) {
            if (message->empty()) return;
            received.add();
        }
    });
    Bytes message(kMessage, 0x42);
    std::int64_t sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!link_send(initiator->writer, message)) state.SkipWithError("send failed");
            ++sent;
        }
        received.wait_for(sent - kBatch);  // one batch may still be on its way
    }
    received.wait_for(sent);
    double rate = static_cast<double>(sent) * kMessage / seconds_since(start);
    (void)link_send(initiator->writer, {});
    reader.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kMessage));
    if (!over_tcp && raw_bytes_per_second > 0) state.counters["vs_raw"] = rate / raw_bytes_per_second;
    if (over_tcp && pipeline_bytes_per_second > 0) state.counters["vs_pipeline"] = rate / pipeline_bytes_per_second;
}

void BM_LinkOverPipe(benchmark::State& state) {
    auto [a, b] = pipe_pair();
    run_throughput(state, Transport(std::move(a)), Transport(std::move(b)), false);
}

void BM_LinkOverLoopbackTcp(benchmark::State& state) {
    auto [a, b] = orva::test::loopback_pair();
    run_throughput(state, Transport(std::move(a)), Transport(std::move(b)), true);
}

// Each half on its own: one thread sends a batch into the pipe, then receives it, timing both.
// This is the rate each side of a link reaches when it has a core to itself.
void BM_LinkHalvesOverPipe(benchmark::State& state) {
    auto [a, b] = pipe_pair();
    Key32 initiator_key = random_key32();
    Key32 responder_key = random_key32();
    Result<Link> responder = fail(CoreError::io());
    std::thread accepting([&, b = std::move(b)]() mutable {
        responder = accept_link(Transport(std::move(b)), responder_key);
    });
    auto initiator = connect_link(Transport(std::move(a)), initiator_key);
    accepting.join();
    if (!initiator || !responder) {
        state.SkipWithError("handshake failed");
        return;
    }
    Bytes message(kMessage, 0x42);
    double send_seconds = 0;
    double receive_seconds = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch - 1; ++i) (void)link_send(initiator->writer, message);
        send_seconds += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < kBatch - 1; ++i) benchmark::DoNotOptimize(link_recv(responder->reader));
        receive_seconds += seconds_since(start);
        count += kBatch - 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(count * kMessage));
    if (raw_bytes_per_second > 0) {
        state.counters["send_vs_raw"] = count * kMessage / send_seconds / raw_bytes_per_second;
        state.counters["recv_vs_raw"] = count * kMessage / receive_seconds / raw_bytes_per_second;
    }
}

// A service thread answers every local connection, as the in-process service will. Both sides
// know their own public keys, so each handshake derives only its two ephemeral keys, and the
// service makes its next one while the computer works on message 3; the aim is at least 2,500
// handshakes a second. Pinned, the computer knows the service's key beforehand, as it knows a
// remembered phone's, and agrees with it while message 2 is on its way.
void run_handshakes(benchmark::State& state, bool pinned) {
    auto [sender, receiver] = make_channel<Transport>();
    LinkIdentity service_identity = *new_link_identity();
    LinkIdentity computer_identity = *new_link_identity();
    LinkSettings settings;
    if (pinned) settings.responder_pin = service_identity.public_key;
    std::thread service([&receiver, &service_identity] {
        EphemeralReserve reserve;
        while (auto transport = receiver.recv()) (void)accept_link(std::move(*transport), service_identity, reserve);
    });
    auto start = Clock::now();
    for (auto _ : state) {
        auto link = connect_carry_on_service(sender, computer_identity, settings);
        if (!link) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(link);
    }
    double rate = static_cast<double>(state.iterations()) / seconds_since(start);
    { auto done = std::move(sender); }
    service.join();
    state.SetItemsProcessed(state.iterations());
    if (bound_handshakes_per_second > 0) state.counters["vs_bound"] = rate / bound_handshakes_per_second;
}

void BM_HandshakesOverPipe(benchmark::State& state) { run_handshakes(state, false); }

void BM_HandshakesOverPipePinned(benchmark::State& state) { run_handshakes(state, true); }

}  // namespace

BENCHMARK(BM_RawChaCha20Poly1305)->MinTime(1.0);
BENCHMARK(BM_RawPipelineOverLoopbackTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HandshakePublicKeyWork)->MinTime(1.0);
BENCHMARK(BM_LinkOverPipe)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkOverLoopbackTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkHalvesOverPipe)->MinTime(1.0);
BENCHMARK(BM_HandshakesOverPipe)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandshakesOverPipePinned)->MinTime(1.0)->UseRealTime();
