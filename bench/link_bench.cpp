// Link throughput for the largest messages over a pipe and over loopback TCP, beside the raw
// ChaCha20-Poly1305 (IETF) rate of the same buffer in the same run, and handshakes per second.
// The "vs_raw" counters divide the link's rate by the raw rate (the aim is at least 0.7): for the
// whole link with the sender and the receiver on two threads, and for each half on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

void run_throughput(benchmark::State& state, Transport a, Transport b) {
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
    if (raw_bytes_per_second > 0) state.counters["vs_raw"] = rate / raw_bytes_per_second;
}

void BM_LinkOverPipe(benchmark::State& state) {
    auto [a, b] = pipe_pair();
    run_throughput(state, Transport(std::move(a)), Transport(std::move(b)));
}

void BM_LinkOverLoopbackTcp(benchmark::State& state) {
    auto [a, b] = orva::test::loopback_pair();
    run_throughput(state, Transport(std::move(a)), Transport(std::move(b)));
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
// know their own public keys, so each handshake derives only its two ephemeral keys; the aim is
// at least 2,500 handshakes a second.
void BM_HandshakesOverPipe(benchmark::State& state) {
    auto [sender, receiver] = make_channel<Transport>();
    LinkIdentity service_identity = *new_link_identity();
    LinkIdentity computer_identity = *new_link_identity();
    std::thread service([&receiver, &service_identity] {
        while (auto transport = receiver.recv()) (void)accept_link(std::move(*transport), service_identity);
    });
    for (auto _ : state) {
        auto link = connect_carry_on_service(sender, computer_identity);
        if (!link) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(link);
    }
    { auto done = std::move(sender); }
    service.join();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawChaCha20Poly1305)->MinTime(1.0);
BENCHMARK(BM_LinkOverPipe)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkOverLoopbackTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkHalvesOverPipe)->MinTime(1.0);
BENCHMARK(BM_HandshakesOverPipe)->MinTime(1.0)->UseRealTime();
