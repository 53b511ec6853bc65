// Link throughput for the largest messages over a pipe and over loopback TCP, and handshakes per
// second, each beside a reference measured in the same run. Every throughput run goes through the
// same harness: one thread sends batches, a second receives, and the sender waits (one wake-up
// per batch) until all but the last batch is in.
// - over a pipe, "vs_pipeline" divides the link's rate by a raw pipeline over the same kind of
//   pipe: the same 65,519-byte messages sealed with ChaCha20-Poly1305 (IETF) into a reused frame
//   with its 2-byte length, written into the pipe with one call, read back header then body into
//   reused buffers and opened on the other thread; goal at least 0.8. The link seals into and
//   opens from the pipe's own buffer, so it copies less than this reference and may pass it.
//   "vs_raw" divides the link's rate by the seal alone on one thread (no pipe, no copies, no
//   open, no second thread to wake), the bound of both;
// - over TCP, "vs_pipeline" divides it by the same raw pipeline over loopback TCP; goal at least
//   0.95;
// - handshakes, "vs_bound" divides them by the rate of their public-key work alone (6 X25519
//   agreements and 2 key generations); goal at least 2,500 handshakes a second.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
std::atomic<double> pipe_pipeline_bytes_per_second{0};
std::atomic<double> tcp_pipeline_bytes_per_second{0};
std::atomic<double> bound_handshakes_per_second{0};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

Nonce nonce_of(std::uint64_t counter) {
    Nonce nonce{};
    std::memcpy(nonce.data() + 4, &counter, sizeof counter);
    return nonce;
}

void raw_seal(const Key32& key, std::uint64_t counter, ByteView plaintext, std::uint8_t* out) {
    auto nonce = nonce_of(counter);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
}

bool raw_open(const Key32& key, std::uint64_t counter, ByteView box, std::uint8_t* out) {
    auto nonce = nonce_of(counter);
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, box.data(), box.size(), nullptr, 0,
                                                     nonce.data(), key.data()) == 0;
}

void BM_RawChaCha20Poly1305(benchmark::State& state) {
    init_crypto();
    Bytes plaintext(kMessage, 0x42);
    Bytes ciphertext(kMessage + kNoiseTagSize);
    Key32 key = random_key32();
    std::uint64_t counter = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        raw_seal(key, counter++, plaintext, ciphertext.data());
        benchmark::DoNotOptimize(ciphertext.data());
    }
    double rate = static_cast<double>(state.iterations()) * kMessage / seconds_since(start);
    raw_bytes_per_second = rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

// The bound of a handshake: its public-key work alone, 2 key generations and 6 agreements.
void BM_HandshakePublicKeyWork(benchmark::State& state) {
    init_crypto();
    std::uint8_t secret[2][32], public_key[2][32], shared[32];
    auto start = Clock::now();
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) crypto_box_keypair(public_key[k], secret[k]);
        for (int i = 0; i < 6; ++i)
            benchmark::DoNotOptimize(crypto_scalarmult(shared, secret[i % 2], public_key[(i / 2) % 2]));
    }
    bound_handshakes_per_second = static_cast<double>(state.iterations()) / seconds_since(start);
    state.SetItemsProcessed(state.iterations());
}

/// Counts what the receiving thread has taken in. The sender is woken once, when the count it
/// waits for is reached, not for every message on the way.
struct Received {
    static constexpr std::int64_t kNobody = std::numeric_limits<std::int64_t>::max();
    std::mutex mutex;
    std::condition_variable reached;
    std::int64_t count = 0;
    std::int64_t wanted = kNobody;

    void add() {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            wake = ++count == wanted;
        }
        if (wake) reached.notify_one();
    }
    void wait_for(std::int64_t target) {
        std::unique_lock lock(mutex);
        wanted = target;
        reached.wait(lock, [&] { return count >= target; });
        wanted = kNobody;
    }
};

/// Sends `kBatch` messages per iteration with `send_one` while a second thread takes them in
/// with `receive_one` (false ends it); an iteration ends once all but the last batch is in, so one
/// batch may still be on its way. `stop` ends the receiver once everything sent has arrived.
/// Gives the rate in bytes per second.
template <typename Send, typename Receive, typename Stop>
double run_pipeline(benchmark::State& state, Send send_one, Receive receive_one, Stop stop) {
    Received received;
    std::thread receiver([&] {
        while (receive_one()) received.add();
    });
    std::int64_t sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!send_one()) {
                state.SkipWithError("send failed");
                break;
            }
            ++sent;
        }
        received.wait_for(sent - kBatch);
    }
    received.wait_for(sent);
    double rate = static_cast<double>(sent) * kMessage / seconds_since(start);
    stop();
    receiver.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kMessage));
    return rate;
}

/// Both ends set up as a link sets up its transport: Nagle off on sockets, 30-second timeouts.
void prepare_like_a_link(Transport& transport) {
    if (transport.is_socket()) {
        int on = 1;
        ::setsockopt(transport.socket_fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    (void)transport_set_read_timeout(transport, kTransportTimeout);
    (void)transport_set_write_timeout(transport, kTransportTimeout);
}

// The reference for the link: the same messages sealed with the raw AEAD into a reused frame
// behind their 2-byte length, written with one call, read back header then body into reused
// buffers and opened by a second thread, over the same kind of transport and with nothing else
// in the way.
double run_raw_pipeline(benchmark::State& state, Transport a, Transport b) {
    init_crypto();
    prepare_like_a_link(a);
    prepare_like_a_link(b);
    Key32 key = random_key32();
    Bytes message(kMessage, 0x42);
    Bytes frame(2 + kMessage + kNoiseTagSize);
    frame[0] = static_cast<std::uint8_t>((kMessage + kNoiseTagSize) >> 8);
    frame[1] = static_cast<std::uint8_t>(kMessage + kNoiseTagSize);
    std::uint64_t sealed = 0;
    auto send_one = [&] {
        raw_seal(key, sealed++, message, frame.data() + 2);
        return transport_write_all(a, frame).has_value();
    };
    Bytes box(kMaxFrameBody);
    Bytes plain(kMessage);
    std::uint64_t opened = 0;
    auto receive_one = [&] {
        std::uint8_t length[2];
        if (!transport_read_exact(b, length)) return false;
        std::size_t size = (std::size_t{length[0]} << 8) | length[1];
        if (size < kNoiseTagSize || !transport_read_exact(b, std::span(box).first(size))) return false;
        if (!raw_open(key, opened++, ByteView(box).first(size), plain.data())) std::abort();
        return true;
    };
    return run_pipeline(state, send_one, receive_one, [&] { transport_shutdown(a); });
}

void BM_RawPipelineOverPipe(benchmark::State& state) {
    auto [a, b] = pipe_pair();
    pipe_pipeline_bytes_per_second = run_raw_pipeline(state, Transport(std::move(a)), Transport(std::move(b)));
}

void BM_RawPipelineOverLoopbackTcp(benchmark::State& state) {
    auto [a, b] = orva::test::loopback_pair();
    tcp_pipeline_bytes_per_second = run_raw_pipeline(state, Transport(std::move(a)), Transport(std::move(b)));
}

/// The link's rate through the same harness as its raw pipeline.
double run_link_pipeline(benchmark::State& state, Transport a, Transport b) {
    Key32 initiator_key = random_key32();
    Key32 responder_key = random_key32();
    Result<Link> responder = fail(CoreError::io());
    std::thread accepting([&] { responder = accept_link(std::move(b), responder_key); });
    auto initiator = connect_link(std::move(a), initiator_key);
    accepting.join();
    if (!initiator || !responder) {
        state.SkipWithError("handshake failed");
        return 0;
    }
    Bytes message(kMessage, 0x42);
    auto send_one = [&] { return link_send(initiator->writer, message).has_value(); };
    auto receive_one = [&] { return link_recv(responder->reader).has_value(); };
    return run_pipeline(state, send_one, receive_one, [&] { transport_shutdown(initiator->transport); });
}

void BM_LinkOverPipe(benchmark::State& state) {
    auto [a, b] = pipe_pair();
    double rate = run_link_pipeline(state, Transport(std::move(a)), Transport(std::move(b)));
    if (pipe_pipeline_bytes_per_second > 0) state.counters["vs_pipeline"] = rate / pipe_pipeline_bytes_per_second;
    if (raw_bytes_per_second > 0) state.counters["vs_raw"] = rate / raw_bytes_per_second;
}

void BM_LinkOverLoopbackTcp(benchmark::State& state) {
    auto [a, b] = orva::test::loopback_pair();
    double rate = run_link_pipeline(state, Transport(std::move(a)), Transport(std::move(b)));
    if (tcp_pipeline_bytes_per_second > 0) state.counters["vs_pipeline"] = rate / tcp_pipeline_bytes_per_second;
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
    auto start = Clock::now();
    for (auto _ : state) {
        auto link = connect_carry_on_service(sender, computer_identity);
        if (!link) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(link);
    }
    double rate = static_cast<double>(state.iterations()) / seconds_since(start);
    { auto done = std::move(sender); }
    service.join();
    state.SetItemsProcessed(state.iterations());
    if (bound_handshakes_per_second > 0) state.counters["vs_bound"] = rate / bound_handshakes_per_second;
}

}  // namespace

// Each link run comes right after its reference, so both see the same load.
BENCHMARK(BM_RawChaCha20Poly1305)->MinTime(1.0);
BENCHMARK(BM_RawPipelineOverPipe)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkOverPipe)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawPipelineOverLoopbackTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkOverLoopbackTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkHalvesOverPipe)->MinTime(1.0);
BENCHMARK(BM_HandshakePublicKeyWork)->MinTime(1.0);
BENCHMARK(BM_HandshakesOverPipe)->MinTime(1.0)->UseRealTime();
