// Speed of the session codecs: the largest StreamData, a 16 MiB journal entry pushed as 16 KiB
// chunks and collected again, and eggs sealed and opened.
#include <benchmark/benchmark.h>

#include "link/eggs.hpp"
#include "link/journal.hpp"
#include "link/messages.hpp"
#include "link/streams.hpp"

using namespace orva::core;

namespace {

// The payload is built once before the loop, so an iteration times only the encoding and the
// allocation and release of the frame it returns.
void BM_StreamDataEncode(benchmark::State& state) {
    Bytes payload(kMaxStreamDataBytes, 0x5a);
    for (auto _ : state) {
        auto frame = encode_stream_data(7, payload);
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_StreamDataEncode);

void BM_StreamDataDecode(benchmark::State& state) {
    Bytes payload(kMaxStreamDataBytes, 0x5a);
    // Encoded once outside the loop, so that only decoding is timed.
    auto frame = encode_stream_data(7, payload).value();
    for (auto _ : state) {
        auto message = decode_message(frame);
        // std::get throws if the frame decodes to any other message type, so a wrong decode ends
        // the run instead of being measured.
        benchmark::DoNotOptimize(std::get<StreamData>(*message).data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_StreamDataDecode);

// Shared by the push and collect benchmarks, so both handle an entry with the largest payload
// allowed.
JournalEntry big_entry() {
    return JournalEntry{SecretString("briefcase/film.mp4"), SecretBytes(kMaxJournalEntryPayload, 0x42), 1, 0, false, 4};
}

// The sending side: the JournalPush header, then one StreamData per 16 KiB of the payload.
void BM_JournalEntryPush(benchmark::State& state) {
    auto entry = big_entry();
    for (auto _ : state) {
        auto header = encode_message(JournalPush{entry.sequence, 1, false, 0, entry.item_class,
                                                 static_cast<std::uint32_t>(entry.payload.size()), entry.name})
                          .value();
        benchmark::DoNotOptimize(header.data());
        for (std::size_t at = 0; at < entry.payload.size(); at += kStreamChunkBytes) {
            // The last piece takes only what is left: 40 KiB would be cut into 16, 16 and 8 KiB.
            // The 16 MiB used here divides evenly into 1024 full pieces.
            auto piece = ByteView(entry.payload).subspan(at, std::min(kStreamChunkBytes, entry.payload.size() - at));
            auto frame = encode_stream_data(1, piece).value();
            benchmark::DoNotOptimize(frame.data());
        }
    }
    // Counts payload bytes only; the header and the framing of the pieces cost time but do not add
    // to the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxJournalEntryPayload));
}
BENCHMARK(BM_JournalEntryPush)->Unit(benchmark::kMillisecond);

// The receiving side: decode the header and every piece and collect the payload in a stream table.
void BM_JournalEntryCollect(benchmark::State& state) {
    auto entry = big_entry();
    auto header = encode_message(JournalPush{entry.sequence, 1, false, 0, entry.item_class,
                                             static_cast<std::uint32_t>(entry.payload.size()), entry.name})
                      .value();
    // All frames are made before timing starts and kept in payload order, the order in which the
    // loop below feeds them to the table.
    std::vector<SecretBytes> frames;
    for (std::size_t at = 0; at < entry.payload.size(); at += kStreamChunkBytes) {
        auto piece = ByteView(entry.payload).subspan(at, std::min(kStreamChunkBytes, entry.payload.size() - at));
        frames.push_back(encode_stream_data(1, piece).value());
    }
    for (auto _ : state) {
        // A new table for each iteration lets the same stream id be opened again and drops the
        // payload collected before; making and destroying it is part of the measured time.
        auto table = new_stream_table<JournalPush>(kPhoneStreamBudget);
        auto push = std::get<JournalPush>(decode_message(header).value());
        (void)stream_open(table, push.stream_id, push.size, std::move(push));
        // Overwritten after every frame, so what is left after the loop is the answer to the last
        // one, the frame that brings the stream to the size announced in the header.
        std::optional<FinishedStream<JournalPush>> done;
        for (const auto& frame : frames) {
            auto message = decode_message(frame).value();
            const auto& data = std::get<StreamData>(message);
            done = stream_data(table, data.stream_id, data.data).value();
        }
        benchmark::DoNotOptimize(done->bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxJournalEntryPayload));
}
BENCHMARK(BM_JournalEntryCollect)->Unit(benchmark::kMillisecond);

// Keys, device and a 1 KiB entry for the two egg benchmarks, made before their loops so that key
// generation is not timed. Members are initialised in the order they are declared, so
// wallet_secret has to stay above wallet_public, which is derived from it.
struct EggSetup {
    Key32 wallet_secret = random_key32();
    PublicKey32 wallet_public = wallet_x25519_public(wallet_secret);
    DeviceIdentity device = new_device_identity();
    JournalEntry entry{SecretString("wallet/bookmarks"), SecretBytes(1024, 0x11), 1, 3, false, 1};
};

void BM_EggSeal(benchmark::State& state) {
    EggSetup s;
    for (auto _ : state) {
        auto crumb = seal_entry_as_egg(s.entry, s.wallet_public, s.device, 86'400, 1'800'000'000);
        benchmark::DoNotOptimize(crumb->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EggSeal);

void BM_EggOpen(benchmark::State& state) {
    EggSetup s;
    auto crumb = seal_entry_as_egg(s.entry, s.wallet_public, s.device, 86'400, 1'800'000'000).value();
    // Holds the id and public signing key of the device that sealed the crumb, so the opener knows
    // its sender.
    KnownDevices known{{s.device.device_id, s.device.signing_key.public_key}};
    for (auto _ : state) {
        // Every iteration opens the same crumb, so each starts with an empty set; one kept across
        // iterations could already know the crumb from the round before.
        ReplaySet seen;
        auto plaintext = open_crumb(s.wallet_secret, crumb, known, seen, 1'800'000'000);
        benchmark::DoNotOptimize(plaintext->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EggOpen);

}  // namespace
