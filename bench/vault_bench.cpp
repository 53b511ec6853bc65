// Vault speed: put + save of 1, 100 and 10,000 items of 1 KiB and of one 64 MiB item, open of a
// 10,000-item Wallet, a 4 MiB ranged read, and one Argon2id hash. Next to each Vault figure the
// same bytes go through a plain write-and-fsync (or read) loop in the same run: "raw_ms" is that
// loop's time and "ratio" the Vault's time over it, so the disk's own limit can be read off.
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

/// Writes files of the given sizes and flushes each, then the folder: the disk's cost of them.
double raw_write_seconds(const fs::path& folder, const std::vector<std::size_t>& sizes) {
    fs::create_directories(folder);
    std::vector<std::uint8_t> bytes;
    auto start = Clock::now();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bytes.resize(sizes[i], 0x5a);
        auto path = folder / ("raw-" + std::to_string(i));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
            std::abort();
        ::close(fd);
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    double elapsed = seconds_since(start);
    fs::remove_all(folder);
    return elapsed;
}

void report(benchmark::State& state, double vault_seconds, double raw_seconds, std::size_t runs) {
    state.counters["raw_ms"] = raw_seconds / static_cast<double>(runs) * 1e3;
    state.counters["ratio"] = vault_seconds / raw_seconds;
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
        sizes.push_back(fs::file_size(dir.path / "vault" / "index.orv"));
        raw_total += raw_write_seconds(dir.path / "raw", sizes);
        ++runs;
    }
    report(state, vault_total, raw_total, runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

void BM_PutSave1KiB(benchmark::State& state) { put_and_save(state, static_cast<std::size_t>(state.range(0)), 1024); }
BENCHMARK(BM_PutSave1KiB)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PutSave64MiB(benchmark::State& state) { put_and_save(state, 1, 64u << 20); }
BENCHMARK(BM_PutSave64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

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

void BM_Open10000(benchmark::State& state) {
    auto key = random_key32();
    BenchDir dir;
    auto folder = dir.path / "vault";
    {
        auto vault = vault_open(folder, key).value();
        Bytes data(1024, 0x42);
        for (std::uint32_t i = 1; i <= 10000; ++i) {
            if (!vault_put(vault, key, i, 0, "wallet/bench-" + std::to_string(i), data)) std::abort();
        }
        if (!vault_save(vault, key)) std::abort();
    }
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
