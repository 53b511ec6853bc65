// Vault speed: put + save of 1, 100 and 10,000 items of 1 KiB and of one 64 MiB item, one item
// changed in a Wallet of 1,000, 10,000 and 100,000, open of a 10,000-item Wallet, a 4 MiB ranged
// read, and one Argon2id hash. Next to each Vault figure the same bytes go through the same file
// operations by hand (writes, flushes, renames, folder flushes) or the same reads, in the same
// run: "raw_ms" is that loop's time, "vault_ms" the Vault's, and "vs_raw" raw over Vault, so 1
// means the Vault costs what the disk costs. Goals: vs_raw >= 0.8 for the 64 MiB item, >= 0.5
// for one item changed among 100,000, and an open of 10,000 items under 50 ms.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/keys.hpp"
#include "crypto/passphrase_hash.hpp"
#include "wallet/vault.hpp"

using namespace orva::core;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A fresh folder under the temporary folder, removed at the end.
struct BenchDir {
    fs::path path;
    BenchDir() {
        std::string pattern = (fs::temp_directory_path() / "orva-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~BenchDir() { fs::remove_all(path); }
};

void write_whole(const fs::path& path, const std::vector<std::uint8_t>& bytes, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    if (sync && ::fsync(fd) != 0) std::abort();
    ::close(fd);
}

void sync_path(const fs::path& path, bool folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
}

/// Written beside `path`, flushed, renamed over it, its folder flushed.
void replace_synced(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    auto tmp = fs::path(path) += ".tmp";
    write_whole(tmp, bytes, true);
    fs::rename(tmp, path);
    sync_path(path.parent_path(), true);
}

/// The file operations of a save done by hand with the same bytes: every item file written
/// under a temporary name, then each flushed and renamed, "items" flushed, then the index written,
/// flushed, renamed over the older index and its folder flushed; `first` (a new folder) adds the
/// empty index a first save writes before anything else, `replaced` the removal of one older
/// item file. The disk's cost of the same save without the Vault's work.
double raw_save_seconds(const fs::path& folder, const std::vector<std::size_t>& item_sizes, std::size_t index_size,
                        bool first, bool replaced) {
    auto items = folder / "items";
    fs::create_directories(items);
    // What a later save replaces is on the disk already, as the Vault's own older files are:
    // freeing their blocks is part of the cost.
    if (!first) replace_synced(folder / "index", std::vector<std::uint8_t>(index_size, 0x33));
    if (replaced) replace_synced(items / "old", std::vector<std::uint8_t>(item_sizes.at(0), 0x33));
    auto start = Clock::now();
    std::vector<std::uint8_t> bytes;
    if (first) replace_synced(folder / "index", std::vector<std::uint8_t>(kMinIndexFileSize, 0x5a));
    std::vector<fs::path> written;
    for (std::size_t i = 0; i < item_sizes.size(); ++i) {
        bytes.assign(item_sizes[i], 0x5a);
        written.push_back(items / ("raw-" + std::to_string(i) + ".tmp"));
        write_whole(written.back(), bytes, false);
    }
    for (const auto& path : written) sync_path(path, false);
    for (const auto& path : written) fs::rename(path, fs::path(path).replace_extension(""));
    if (!written.empty()) sync_path(items, true);
    replace_synced(folder / "index", std::vector<std::uint8_t>(index_size, 0x5a));
    if (replaced) ::unlink((items / "old").c_str());
    double elapsed = seconds_since(start);
    fs::remove_all(folder);
    return elapsed;
}

/// "vs_raw" is the raw loop's time over the Vault's (1 means as fast as the disk allows).
void report(benchmark::State& state, double vault_seconds, double raw_seconds, std::size_t runs) {
    state.counters["vault_ms"] = vault_seconds / static_cast<double>(runs) * 1e3;
    state.counters["raw_ms"] = raw_seconds / static_cast<double>(runs) * 1e3;
    state.counters["vs_raw"] = raw_seconds / vault_seconds;
}

/// Put + save of `count` items of `size` bytes into a new Wallet folder.
void put_and_save(benchmark::State& state, std::size_t count, std::size_t size) {
    auto key = random_key32();
    Bytes data(size, 0x42);
    double vault_total = 0;
    double raw_total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        BenchDir dir;
        auto vault = vault_open(dir.path / "vault", key).value();
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (!vault_put(vault, key, static_cast<std::uint32_t>(i + 1), 0, "wallet/bench-" + std::to_string(i), data))
                std::abort();
        }
        if (!vault_save(vault, key)) std::abort();
        double elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        vault_total += elapsed;

        std::vector<std::size_t> sizes(count, item_file_length(size));
        raw_total += raw_save_seconds(dir.path / "raw", sizes, fs::file_size(dir.path / "vault" / "index.orv"), true,
                                      false);
        ++runs;
    }
    report(state, vault_total, raw_total, runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

void BM_PutSave1KiB(benchmark::State& state) { put_and_save(state, static_cast<std::size_t>(state.range(0)), 1024); }
BENCHMARK(BM_PutSave1KiB)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

/// Goal: vs_raw at least 0.8.
void BM_PutSave64MiB(benchmark::State& state) { put_and_save(state, 1, 64u << 20); }
BENCHMARK(BM_PutSave64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

/// A saved Wallet of `count` small items named like real ones, for the open and one-item benches.
void fill_wallet(const fs::path& folder, const WalletKey& key, std::uint32_t count) {
    auto vault = vault_open(folder, key).value();
    Bytes data(16, 0x42);
    for (std::uint32_t i = 1; i <= count; ++i) {
        if (!vault_put(vault, key, i, 0, "wallet/bench-" + std::to_string(i), data)) std::abort();
    }
    if (!vault_save(vault, key)) std::abort();
}

/// One item of a Wallet of N items rewritten and saved. Goal: vs_raw at least 0.5 at 100,000.
void BM_OneItemChange(benchmark::State& state) {
    auto count = static_cast<std::uint32_t>(state.range(0));
    auto key = random_key32();
    BenchDir dir;
    auto folder = dir.path / "vault";
    fill_wallet(folder, key, count);
    auto vault = vault_open(folder, key).value();
    Bytes data(1024, 0x17);
    double vault_total = 0;
    double raw_total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!vault_put(vault, key, count / 2, 0, "wallet/bench-changed", data) || !vault_save(vault, key)) std::abort();
        double elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        vault_total += elapsed;
        raw_total += raw_save_seconds(dir.path / "raw", {item_file_length(data.size())},
                                      fs::file_size(folder / "index.orv"), false, true);
        ++runs;
    }
    report(state, vault_total, raw_total, runs);
}
BENCHMARK(BM_OneItemChange)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

/// Reads what opening reads (the index whole, the 103-byte head and the length of every item
/// file) with a plain loop.
double raw_open_seconds(const fs::path& folder) {
    auto start = Clock::now();
    std::vector<std::uint8_t> buffer(fs::file_size(folder / "index.orv"));
    int fd = ::open((folder / "index.orv").c_str(), O_RDONLY | O_CLOEXEC);
    if (::pread(fd, buffer.data(), buffer.size(), 0) < 0) std::abort();
    ::close(fd);
    std::uint8_t head[103];
    for (const auto& entry : fs::directory_iterator(folder / "items")) {
        int item = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (::pread(item, head, sizeof head, 0) != sizeof head) std::abort();
        benchmark::DoNotOptimize(::lseek(item, 0, SEEK_END));
        ::close(item);
    }
    return seconds_since(start);
}

/// Goal: under 50 ms (vault_ms).
void BM_Open10000(benchmark::State& state) {
    auto key = random_key32();
    BenchDir dir;
    auto folder = dir.path / "vault";
    fill_wallet(folder, key, 10000);
    double vault_total = 0;
    double raw_total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto vault = vault_open(folder, key);
        double elapsed = seconds_since(start);
        if (!vault || vault->index.size() != 10000) std::abort();
        state.SetIterationTime(elapsed);
        vault_total += elapsed;
        raw_total += raw_open_seconds(folder);
        ++runs;
    }
    report(state, vault_total, raw_total, runs);
}
BENCHMARK(BM_Open10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RangeRead4MiB(benchmark::State& state) {
    auto key = random_key32();
    BenchDir dir;
    auto folder = dir.path / "vault";
    auto vault = vault_open(folder, key).value();
    Bytes data(64u << 20, 0x42);
    if (!vault_put(vault, key, 1, 5, "briefcase/film.mp4", data) || !vault_save(vault, key)) std::abort();
    const std::uint64_t offset = (10u << 20) + 5;  // spans five chunks
    auto path = folder / "items" / item_file_name(1, vault.index.at(1).generation);
    std::vector<std::uint8_t> raw(kMaxRangeLength + 5 * 40);
    double vault_total = 0;
    double raw_total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto bytes = vault_read_range(vault, key, 1, offset, kMaxRangeLength);
        double elapsed = seconds_since(start);
        if (!bytes || bytes->size() != kMaxRangeLength) std::abort();
        state.SetIterationTime(elapsed);
        vault_total += elapsed;

        auto raw_start = Clock::now();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (::pread(fd, raw.data(), raw.size(), 103 + 10 * (1'048'576 + 40)) != static_cast<ssize_t>(raw.size()))
            std::abort();
        ::close(fd);
        raw_total += seconds_since(raw_start);
        ++runs;
    }
    report(state, vault_total, raw_total, runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxRangeLength));
}
BENCHMARK(BM_RangeRead4MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

/// Fixed by its parameters (64 MiB, 3 passes, 4 lanes): measured once, not tuned.
void BM_Argon2id(benchmark::State& state) {
    Salt16 salt{};
    for (auto _ : state) benchmark::DoNotOptimize(argon2id_hash_32(as_bytes("a passphrase of some length"), salt));
}
BENCHMARK(BM_Argon2id)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
