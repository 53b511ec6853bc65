// Link throughput for the largest messages over a pipe and over loopback TCP, and handshakes per
// second, each beside a reference measured in the same run. The link and its references take
// turns batch by batch inside one benchmark, so that a shared machine's load falls on all of
// them alike; every pipeline has one thread sending and a second receiving.
// - over a pipe, "vs_pipeline" divides the link's rate by a raw pipeline over a pipe of its own:
//   the same 65,519-byte messages sealed with ChaCha20-Poly1305 (IETF) into a reused frame with
//   its 2-byte length, written into the pipe with one call, read back header then body into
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
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
constexpr int kBatch = 32;                           // messages per batch of the halves (2 MiB)
// Messages per turn of a side-by-side run (32 MiB): long enough that starting and draining a
// pipeline, a wake-up at each end, stays a small part of its turn on a loaded machine.
constexpr int kTurn = 512;

std::atomic<double> raw_bytes_per_second{0};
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

/// A sender on the calling thread and a receiver on a thread of its own, run one batch at a time.
class Pipeline {
public:
    Pipeline(std::function<bool()> send_one, std::function<bool()> receive_one, std::function<void()> stop)
        : send_one_(std::move(send_one)), stop_(std::move(stop)), receiver_([this, receive_one] {
              while (receive_one()) received_.add();
          }) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        stop_();
        receiver_.join();
    }

    /// Sends `kTurn` messages and waits until all of them are in: the seconds from the first send
    /// to the last receive, or a negative number when a send fails.
    double batch() {
        auto start = Clock::now();
        for (int i = 0; i < kTurn; ++i) {
            if (!send_one_()) return -1;
            ++sent_;
        }
        received_.wait_for(sent_);
        return seconds_since(start);
    }

private:
    std::function<bool()> send_one_;
    std::function<void()> stop_;
    Received received_;
    std::int64_t sent_ = 0;
    std::thread receiver_;  // last, so that it starts once everything it uses is there
};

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
// buffers and opened by the second thread, over the same kind of transport and with nothing
// else in the way.
struct RawPipeline {
    Transport a;
    Transport b;
    Key32 key = random_key32();
    Bytes message = Bytes(kMessage, 0x42);
    Bytes frame = Bytes(2 + kMessage + kNoiseTagSize);
    Bytes box = Bytes(kMaxFrameBody);
    Bytes plain = Bytes(kMessage);
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;

    RawPipeline(Transport from, Transport to) : a(std::move(from)), b(std::move(to)) {
        prepare_like_a_link(a);
        prepare_like_a_link(b);
        frame[0] = static_cast<std::uint8_t>((kMessage + kNoiseTagSize) >> 8);
        frame[1] = static_cast<std::uint8_t>(kMessage + kNoiseTagSize);
    }
    bool send_one() {
        raw_seal(key, sealed++, message, frame.data() + 2);
        return transport_write_all(a, frame).has_value();
    }
    bool receive_one() {
        std::uint8_t length[2];
        if (!transport_read_exact(b, length)) return false;
        std::size_t size = (std::size_t{length[0]} << 8) | length[1];
        if (size < kNoiseTagSize || !transport_read_exact(b, std::span(box).first(size))) return false;
        if (!raw_open(key, opened++, ByteView(box).first(size), plain.data())) std::abort();
        return true;
    }
    void stop() { transport_shutdown(a); }
};

/// The two sides of a link after their handshake, sending the same messages as the raw pipeline.
struct LinkPipeline {
    Result<Link> initiator = fail(CoreError::io());
    Result<Link> responder = fail(CoreError::io());
    Bytes message = Bytes(kMessage, 0x42);

    LinkPipeline(Transport a, Transport b) {
        std::thread accepting([&] { responder = accept_link(std::move(b), random_key32()); });
        initiator = connect_link(std::move(a), random_key32());
        accepting.join();
    }
    bool ready() const { return initiator && responder; }
    bool send_one() { return link_send(initiator->writer, message).has_value(); }
    bool receive_one() { return link_recv(responder->reader).has_value(); }
    void stop() {
        if (initiator) transport_shutdown(initiator->transport);
        if (responder) transport_shutdown(responder->transport);
    }
};

template <typename Contestant>
Pipeline pipeline_of(Contestant& contestant) {
    return Pipeline([&] { return contestant.send_one(); }, [&] { return contestant.receive_one(); },
                    [&] { contestant.stop(); });
}

/// The link and its raw pipeline over two pairs of the same kind of transport, and for the pipe
/// the seal alone too, one batch each in turn (the first of them changing every iteration), so
/// that all of them see the same load. Each batch is drained before the next one starts, which
/// costs both pipelines the same fill and drain and the seal alone nothing.
void compare_side_by_side(benchmark::State& state, std::pair<Transport, Transport> link_ends,
                          std::pair<Transport, Transport> raw_ends, bool with_seal_alone) {
    init_crypto();
    LinkPipeline link(std::move(link_ends.first), std::move(link_ends.second));
    if (!link.ready()) {
        state.SkipWithError("handshake failed");
        return;
    }
    RawPipeline raw(std::move(raw_ends.first), std::move(raw_ends.second));
    Pipeline link_pipeline = pipeline_of(link);
    Pipeline raw_pipeline = pipeline_of(raw);
    Key32 seal_key = random_key32();
    Bytes message(kMessage, 0x42);
    Bytes sealed(kMessage + kNoiseTagSize);
    std::uint64_t counter = 0;
    double link_seconds = 0, raw_seconds = 0, seal_seconds = 0;
    bool link_first = true;
    for (auto _ : state) {
        double first = (link_first ? link_pipeline : raw_pipeline).batch();
        double second = (link_first ? raw_pipeline : link_pipeline).batch();
        if (first < 0 || second < 0) {
            state.SkipWithError("send failed");
            break;
        }
        link_seconds += link_first ? first : second;
        raw_seconds += link_first ? second : first;
        link_first = !link_first;
        if (with_seal_alone) {
            auto start = Clock::now();
            for (int i = 0; i < kTurn; ++i) {
                raw_seal(seal_key, counter++, message, sealed.data());
                benchmark::DoNotOptimize(sealed.data());
            }
            seal_seconds += seconds_since(start);
        }
    }
    double bytes = static_cast<double>(state.iterations()) * kTurn * kMessage;
    if (link_seconds <= 0 || raw_seconds <= 0) return;
    state.counters["link_MBps"] = bytes / link_seconds / 1e6;
    state.counters["pipeline_MBps"] = bytes / raw_seconds / 1e6;
    state.counters["vs_pipeline"] = raw_seconds / link_seconds;
    if (with_seal_alone && seal_seconds > 0) {
        state.counters["seal_MBps"] = bytes / seal_seconds / 1e6;
        state.counters["vs_raw"] = seal_seconds / link_seconds;
    }
}

std::pair<Transport, Transport> pipe_transports() {
    auto [a, b] = pipe_pair();
    return {Transport(std::move(a)), Transport(std::move(b))};
}

std::pair<Transport, Transport> tcp_transports() {
    auto [a, b] = orva::test::loopback_pair();
    return {Transport(std::move(a)), Transport(std::move(b))};
}

void BM_LinkOverPipe(benchmark::State& state) {
    compare_side_by_side(state, pipe_transports(), pipe_transports(), true);
}

void BM_LinkOverLoopbackTcp(benchmark::State& state) {
    compare_side_by_side(state, tcp_transports(), tcp_transports(), false);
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
// handshakes a second. Each side waits awake for the other's next message for a moment before it
// sleeps. Pinned, the computer knows the service's key beforehand, as it knows a remembered
// phone's, and agrees with it while message 2 is on its way.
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
BENCHMARK(BM_LinkOverPipe)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_LinkOverLoopbackTcp)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_LinkHalvesOverPipe)->MinTime(1.0);
BENCHMARK(BM_HandshakePublicKeyWork)->MinTime(1.0);
BENCHMARK(BM_HandshakesOverPipe)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandshakesOverPipePinned)->MinTime(1.0)->UseRealTime();
