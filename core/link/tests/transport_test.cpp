// ctest-labels: threads
#include "link/transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/loopback.hpp"

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

using Kind = orva::test::TransportKind;

// Byte i is i * 7 + i / 251, kept modulo 256. Without the i / 251 term the values would repeat
// after 256 bytes, and a block shifted by 256 would look right. With it, byte 0 is 0 and byte 256
// is 1 (1792 + 1 = 1793, modulo 256), so lost, repeated or swapped blocks show up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Waits a little so that a thread started just before has reached its blocking call.
void settle() { std::this_thread::sleep_for(50ms); }

// The parameter picks the kind of connection, so one test body states what both kinds promise.
// Where they differ, mostly in the error number at an end or a timeout, the body branches on
// GetParam().
class TransportBoth : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, TransportBoth, ::testing::Values(Kind::Pipe, Kind::Tcp),
                         orva::test::TransportKindName());

TEST_P(TransportBoth, BytesArriveInOrderAcrossThreads) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    auto sent = pattern(3 * 1024 * 1024 + 17);
    // The write runs on its own thread because over 3 MiB may not fit in what the connection
    // buffers. On one thread it could block before the read below ever started.
    auto writer = std::async(std::launch::async, [&] { return transport_write_all(a, sent); });
    std::vector<std::uint8_t> got(sent.size());
    ASSERT_TRUE(transport_read_exact(b, got));
    ASSERT_TRUE(writer.get());
    EXPECT_EQ(got, sent);
}

TEST_P(TransportBoth, ReadOfNothingReturnsAtOnceEvenWhenShutDown) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    // C++ has no arrays of length zero, so the empty spans are made from a one-byte array. A read
    // of one byte here would block, as nothing has been written.
    std::uint8_t none[1];
    EXPECT_EQ(transport_read(b, std::span(none, 0)), 0u);
    transport_shutdown(a);
    // Even after the shutdown an empty read is a success with 0 bytes and does not report the end,
    // so a caller cannot use one to find out whether the peer is still there.
    EXPECT_EQ(transport_read(b, std::span(none, 0)), 0u);
}

TEST_P(TransportBoth, ShutdownDeliversWhatWasWrittenThenEnds) {
    for (bool reader_shuts_down : {false, true}) {
        auto [a, b] = orva::test::transport_pair(GetParam());
        auto sent = pattern(1000);
        // Written before anyone reads, so the 1000 bytes sit in the connection when the shutdown
        // comes. That is what makes the read below a test of delivery after the end.
        ASSERT_TRUE(transport_write_all(a, sent));
        // Over TCP a shutdown of the reading side drops what it had not read yet.
        if (reader_shuts_down && GetParam() == Kind::Tcp) continue;
        transport_shutdown(reader_shuts_down ? b : a);
        std::vector<std::uint8_t> got(sent.size());
        ASSERT_TRUE(transport_read_exact(b, got));
        EXPECT_EQ(got, sent);
        // The bytes are used up, so one more has to fail. A pipe reports that it was closed, a
        // socket that the stream ended before the count asked for was reached.
        std::uint8_t more[1];
        auto end = transport_read_exact(b, more);
        ASSERT_FALSE(end);
        if (GetParam() == Kind::Pipe) {
            EXPECT_EQ(end.error().error_number(), kPipeClosed);
        } else {
            EXPECT_EQ(end.error().error_number(), kUnexpectedEnd);
        }
    }
}

TEST_P(TransportBoth, ShutdownWakesBlockedReader) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t byte[1];
        return transport_read_exact(b, byte);
    });
    // If the reader had not blocked yet, the test would still pass, since a read after the
    // shutdown fails too. It just would not exercise the wake-up.
    settle();
    // Shuts down the reader's own end, from another thread, while the read is using it.
    transport_shutdown(b);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
}

TEST_P(TransportBoth, ShutdownWakesWriterBlockedOnFullBuffer) {
    for (bool writer_side : {false, true}) {
        // A TCP peer's shutdown does not free the writer's full send buffer; only the pipe
        // promises that either end wakes it.
        if (!writer_side && GetParam() == Kind::Tcp) continue;
        auto [a, b] = orva::test::transport_pair(GetParam());
        // 64 MiB is meant to be far more than either kind buffers, so with nobody reading the
        // write cannot complete and its thread stays blocked until a shutdown.
        auto big = pattern(64 * 1024 * 1024);
        auto writer = std::async(std::launch::async, [&] { return transport_write_all(a, big); });
        settle();
        // Still running after the pause, which shows that the writer is blocked and had neither
        // finished nor failed before the shutdown.
        EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
        transport_shutdown(writer_side ? a : b);
        EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
        // Frees the writer even if the shutdown above did not wake it. Otherwise the get() below
        // would hang and hide the failure already noted by the expectation.
        transport_shutdown(a);
        auto result = writer.get();
        ASSERT_FALSE(result);
        if (GetParam() == Kind::Pipe) {
            EXPECT_EQ(result.error().error_number(), kPipeClosed);
        }
    }
}

TEST_P(TransportBoth, ShuttingDownTwiceIsHarmless) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    // Covers a repeated shutdown of one end and then one of the other end, whose peer is already
    // gone. The read at the end shows that the connection stays ended.
    transport_shutdown(a);
    transport_shutdown(a);
    transport_shutdown(b);
    std::uint8_t byte[1];
    EXPECT_FALSE(transport_read_exact(b, byte));
}

TEST_P(TransportBoth, CloneSharesTimeoutsWithItsOriginal) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    auto clone = transport_try_clone(b);
    ASSERT_TRUE(clone);
    // The timeout is set on the clone but the read below goes through the original. If each handle
    // kept its own timeout, that read would wait forever, as nothing has been written yet.
    ASSERT_TRUE(transport_set_read_timeout(*clone, 100ms));
    auto started = std::chrono::steady_clock::now();
    std::uint8_t byte[1];
    auto result = transport_read(b, byte);
    ASSERT_FALSE(result);
    // The limit is far above the 100 ms timeout so that a slow machine does not fail the test. It
    // tells a timeout from a hang and does not measure precision.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (GetParam() == Kind::Pipe) {
        EXPECT_EQ(result.error().error_number(), kPipeTimedOut);
    } else
        EXPECT_TRUE(result.error().error_number() == EAGAIN || result.error().error_number() == EWOULDBLOCK);

    // The clone reads the same stream.
    ASSERT_TRUE(transport_write_all(a, pattern(3)));
    // The bytes are already written, so the 100 ms timeout still in force does not matter here.
    // The read also shows that a timeout leaves the connection usable.
    std::uint8_t got[3];
    ASSERT_TRUE(transport_read_exact(*clone, got));
}

TEST_P(TransportBoth, ShortWriteTimeoutFailsAgainstReaderThatNeverReads) {
    // b is never read but stays alive to the end of the test, so the write fails because of the
    // timeout and not because the peer closed.
    auto [a, b] = orva::test::transport_pair(GetParam());
    ASSERT_TRUE(transport_set_write_timeout(a, 100ms));
    auto big = pattern(64 * 1024 * 1024);
    auto started = std::chrono::steady_clock::now();
    auto result = transport_write_all(a, big);
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (GetParam() == Kind::Pipe) {
        EXPECT_EQ(result.error().error_number(), kPipeTimedOut);
    }
}

TEST(TransportTcp, SendToClosedPeerFailsWithoutSignal) {
    auto [client, server] = orva::test::loopback_pair();
    Transport a(std::move(client));
    { Socket gone = std::move(server); }
    // The first sends may still succeed, because the kernel accepts bytes before it learns that
    // the peer is gone. The loop therefore repeats up to 100 times, 6400 KiB in all, and stops at
    // the first failure. An unhandled SIGPIPE would end the whole test program instead of failing
    // one check.
    auto bytes = pattern(64 * 1024);
    // A default Status is a success, which lets the loop below start.
    Status result;
    for (int i = 0; i < 100 && result; ++i) result = transport_write_all(a, bytes);  // RST, then EPIPE
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().error_number() == EPIPE || result.error().error_number() == ECONNRESET);
}

TEST(TransportTcp, ShutdownOfCloneEndsTheOriginalToo) {
    auto [client, server] = orva::test::loopback_pair();
    Transport a(std::move(client));
    Transport b(std::move(server));
    auto clone = transport_try_clone(a);
    ASSERT_TRUE(clone);
    // A shutdown acts on the connection and not on the one handle: b sees the end although a is
    // still held open. Merely releasing a clone does not do this, as
    // ReleasingTheLastHandleEndsThePeersRead shows.
    transport_shutdown(*clone);
    std::uint8_t byte[1];
    EXPECT_EQ(transport_read_exact(b, byte).error().error_number(), kUnexpectedEnd);
}

TEST(Pipe, WriteIntoEmptyPipeTakesAtMostFourMebibytes) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    auto sent = pattern(5 * 1024 * 1024);
    // A single write takes what fits and returns that count instead of waiting for room for the
    // rest. This is safe to call with no reader running, unlike transport_write_all.
    EXPECT_EQ(transport_write(writer, sent), kPipeCapacity);

    // A clone for the other thread, writing into the same pipe. The 1 MiB left of the 5 MiB does
    // not fit, so this write has to wait.
    Transport writer2 = *transport_try_clone(writer);
    std::atomic<bool> finished = false;
    auto rest = std::async(std::launch::async, [&] {
        auto result = transport_write_all(writer2, std::span(sent).subspan(kPipeCapacity));
        finished = true;
        return result;
    });
    settle();
    EXPECT_FALSE(finished);  // the pipe is full
    std::vector<std::uint8_t> got(sent.size());
    // Reads just 1 MiB, which is the room the waiting write needs. The check that it finishes
    // comes before the second read, so it proves that partly draining the pipe is enough to wake a
    // writer.
    ASSERT_TRUE(transport_read_exact(reader, std::span(got).first(1024 * 1024)));
    ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(rest.get());
    ASSERT_TRUE(transport_read_exact(reader, std::span(got).subspan(1024 * 1024)));
    EXPECT_EQ(got, sent);
}

TEST(Pipe, ReadWithoutTimeoutWaitsForBytes) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    auto pending = std::async(std::launch::async, [&] {
        std::uint8_t got[4];
        auto result = transport_read_exact(reader, got);
        return result && got[3] == 4;
    });
    // No timeout was set, so a read that gave up by itself would have finished within these 200
    // ms. The last byte, got[3], is checked to see that all four arrived.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_TRUE(transport_write_all(writer, bytes));
    EXPECT_TRUE(pending.get());
}

TEST(Pipe, TimedOutReadLeavesThePipeUsable) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    ASSERT_TRUE(transport_set_read_timeout(reader, 20ms));
    std::uint8_t byte[1];
    // Nothing was written, so this read runs into its 20 ms timeout. The one after it finds its
    // byte already there, which shows that a timeout neither closes the pipe nor swallows what
    // comes later.
    EXPECT_EQ(transport_read(reader, byte).error().error_number(), kPipeTimedOut);
    const std::uint8_t one[] = {9};
    ASSERT_TRUE(transport_write_all(writer, one));
    EXPECT_EQ(transport_read(reader, byte), 1u);
    EXPECT_EQ(byte[0], 9);
}

// Odd-sized writes and reads against a reader that keeps up only part of the time: the ring wraps,
// grows and starts again from its beginning while both sides copy at once.
TEST(Pipe, MixedSizesArriveIntactThroughWrapAndGrowth) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    auto sent = pattern(24 * 1024 * 1024 + 5);
    auto writing = std::async(std::launch::async, [&] {
        std::size_t at = 0;
        for (std::size_t step = 1; at < sent.size(); ++step) {
            // Sizes run from 1 byte to 300 KiB in an order that looks irregular but is the same in
            // each run: step 1 gives 7920, step 39 gives 308841 % 307200 + 1 = 1642. The min()
            // keeps the last piece inside the data.
            std::size_t size = std::min(sent.size() - at, (step * 7919) % (300 * 1024) + 1);
            auto n = transport_write(writer, std::span(sent).subspan(at, size));
            // A write may take less than it was offered, so the loop advances by the returned
            // count. A count of 0 would make it spin forever and is treated as a failure.
            if (!n || *n == 0) return false;
            at += *n;
        }
        return true;
    });
    std::vector<std::uint8_t> got(sent.size());
    std::size_t at = 0;
    for (std::size_t step = 1; at < got.size(); ++step) {
        // The reader's sizes follow a different sequence, up to 200 KiB (104730, then 4659), so
        // reads and writes rarely start or stop at the same place.
        std::size_t size = std::min(got.size() - at, (step * 104729) % (200 * 1024) + 1);
        auto n = transport_read(reader, std::span(got).subspan(at, size));
        ASSERT_TRUE(n);
        at += *n;
        if (step % 64 == 0) std::this_thread::sleep_for(1ms);  // let the ring fill up now and then
    }
    ASSERT_TRUE(writing.get());
    EXPECT_EQ(got, sent);
}

// Clones of one end write and read at the same time: every byte is taken once and delivered once.
TEST(Pipe, ClonesWritingAtOnceLoseNoBytes) {
    auto [a, b] = pipe_pair();
    Transport first(std::move(a));
    Transport second = *transport_try_clone(first);
    Transport reader(std::move(b));
    constexpr std::size_t kEach = 6 * 1024 * 1024;
    auto write_filled = [](const Transport& to, std::uint8_t value) {
        std::vector<std::uint8_t> bytes(kEach, value);
        // Each writer makes 1536 writes of 4096 bytes, which gives the two many chances to
        // collide. 6 MiB divides evenly by 4096, so subspan never reaches past the end.
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
            if (!transport_write_all(to, std::span(bytes).subspan(at, 4096))) return false;
        }
        return true;
    };
    // std::async copies its arguments, so std::cref is needed to pass the handle itself. The
    // handles outlive both tasks.
    auto one = std::async(std::launch::async, write_filled, std::cref(first), std::uint8_t{1});
    auto two = std::async(std::launch::async, write_filled, std::cref(second), std::uint8_t{2});
    std::vector<std::uint8_t> got(2 * kEach);
    ASSERT_TRUE(transport_read_exact(reader, got));
    ASSERT_TRUE(one.get());
    ASSERT_TRUE(two.get());
    // The order in which the two writers' pieces land is not fixed, so the test counts values. A
    // lost or overwritten byte would leave one count short of 6 MiB.
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), static_cast<std::ptrdiff_t>(kEach));
    EXPECT_EQ(std::count(got.begin(), got.end(), 2), static_cast<std::ptrdiff_t>(kEach));
}

TEST(Pipe, ClonesReadingAtOnceTakeEachByteOnce) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport first(std::move(b));
    Transport second = *transport_try_clone(first);
    auto sent = pattern(12 * 1024 * 1024 + 3);
    auto read_until_closed = [](const Transport& from) {
        std::uint64_t count = 0, sum = 0;
        std::vector<std::uint8_t> buffer(70 * 1024);
        // Runs until a read fails, which on a pipe happens once it is shut down and emptied. The
        // shutdown after the write below is what ends both loops.
        while (auto n = transport_read(from, buffer)) {
            count += *n;
            for (std::size_t i = 0; i < *n; ++i) sum += buffer[i];
        }
        return std::pair(count, sum);
    };
    auto one = std::async(std::launch::async, read_until_closed, std::cref(first));
    auto two = std::async(std::launch::async, read_until_closed, std::cref(second));
    ASSERT_TRUE(transport_write_all(writer, sent));
    transport_shutdown(writer);
    auto [count1, sum1] = one.get();
    auto [count2, sum2] = two.get();
    std::uint64_t sum = 0;
    for (auto byte : sent) sum += byte;
    // How the bytes split between the readers is up to timing, so only the totals can be compared.
    // The count finds lost or repeated bytes, and the sum helps find one byte taken twice in place
    // of another.
    EXPECT_EQ(count1 + count2, sent.size());
    EXPECT_EQ(sum1 + sum2, sum);
}

// Records of many sizes, made in place by the writer and handed in place to the reader, mixed
// with plain writes: on a pipe they wrap its ring many times, some straddling its end.
TEST_P(TransportBoth, RecordsMadeAndUsedInPlaceArriveIntact) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    constexpr int kRecords = 600;
    // Sizes from 0 to 65537: record 0 is empty, record 1 has 40503 bytes, record 2 has 81006 -
    // 65538 = 15468. Both threads compute them, so no length has to be sent.
    auto size_of = [](int i) { return static_cast<std::size_t>((i * 40503) % 65538); };
    auto byte_of = [](int i, std::size_t at) { return static_cast<std::uint8_t>(i + at * 13); };
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRecords; ++i) {
            std::size_t size = size_of(i);
            // Every fifth record goes out as a plain write. The reader treats it like the others,
            // which shows that a record leaves no framing of its own in the stream.
            if (i % 5 == 0) {
                std::vector<std::uint8_t> plain(size);
                for (std::size_t at = 0; at < size; ++at) plain[at] = byte_of(i, at);
                if (!transport_write_all(a, plain)) return false;
                continue;
            }
            auto made = transport_write_with(a, size, [&](std::span<std::uint8_t> record) -> Status {
                if (record.size() != size) return fail(CoreError::format());
                for (std::size_t at = 0; at < size; ++at) record[at] = byte_of(i, at);
                return {};
            });
            if (!made) return false;
        }
        return true;
    });
    std::vector<std::uint8_t> landing;
    for (int i = 0; i < kRecords; ++i) {
        landing.assign(size_of(i), 0);
        int calls = 0;
        bool intact = false;
        auto used = transport_read_exact_with(b, landing, [&](ByteView record) -> Status {
            // The callback has to run exactly once for each record, even for the empty record 0.
            // The contents are checked through the view it is given, not through landing.
            ++calls;
            intact = record.size() == landing.size();
            for (std::size_t at = 0; intact && at < record.size(); ++at) intact = record[at] == byte_of(i, at);
            return {};
        });
        ASSERT_TRUE(used) << "record " << i;
        ASSERT_EQ(calls, 1);
        ASSERT_TRUE(intact) << "record " << i;
    }
    EXPECT_TRUE(writing.get());
}

TEST_P(TransportBoth, FailuresOfFillAndUseComeBackAndAFailedFillWritesNothing) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    auto refused = transport_write_with(a, 100, [](std::span<std::uint8_t> record) -> Status {
        // Dirties the space before failing. If any of the 100 bytes had been sent, the read below
        // would get 0xee or leftovers instead of 1, 2, 3.
        record[0] = 0xee;
        return fail(CoreError::crypto());
    });
    EXPECT_EQ(refused.error(), CoreError::crypto());
    const std::uint8_t next[] = {1, 2, 3};
    ASSERT_TRUE(transport_write_all(a, next));
    std::uint8_t landing[3];
    auto used = transport_read_exact_with(b, landing, [&](ByteView record) -> Status {
        EXPECT_EQ(std::vector(record.begin(), record.end()), std::vector(std::begin(next), std::end(next)));
        return fail(CoreError::format());
    });
    EXPECT_EQ(used.error(), CoreError::format());
}

TEST(Pipe, RecordCutShortByACloseFailsAsClosedAfterWholeOnesArrive) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    ASSERT_TRUE(transport_write_all(writer, pattern(30)));
    transport_shutdown(writer);
    std::uint8_t whole[20];
    // Takes 20 of the 30 bytes, a whole record, although the writer has already shut down. The
    // next read finds 10 where it needs 20, so it fails and its callback never sees the partial
    // record.
    EXPECT_TRUE(transport_read_exact_with(reader, whole, [](ByteView) -> Status { return {}; }));
    bool used = false;
    auto cut = transport_read_exact_with(reader, whole, [&](ByteView) -> Status {
        used = true;
        return {};
    });
    EXPECT_EQ(cut.error().error_number(), kPipeClosed);
    EXPECT_FALSE(used);
}

// Each arrival starts the read timeout again, as it does for a read of each piece: a record that
// trickles in takes longer than one timeout in all and is still read.
TEST(Pipe, RecordThatTricklesInIsReadPastOneTimeout) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    ASSERT_TRUE(transport_set_read_timeout(reader, 1s));
    auto dripping = std::async(std::launch::async, [&] {
        for (std::uint8_t i = 0; i < 5; ++i) {
            // Five bytes 300 ms apart take about 1.5 s, longer than the 1 s timeout, while each
            // single gap stays well below it.
            std::this_thread::sleep_for(300ms);
            const std::uint8_t one[] = {i};
            if (!transport_write_all(writer, one)) return false;
        }
        return true;
    });
    std::uint8_t landing[5];
    EXPECT_TRUE(transport_read_exact_with(reader, landing, [](ByteView record) -> Status {
        EXPECT_EQ(record[4], 4);
        return {};
    }));
    EXPECT_TRUE(dripping.get());
}

// A record is put in whole: with less room than it needs, its writer waits for the reader, and
// fails at its write timeout when the reader never reads.
TEST(Pipe, RecordWaitsForRoomForAllOfIt) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    // Leaves room for 10 bytes, so a record of 100 cannot go in, though a plain write could still
    // place part of its bytes.
    ASSERT_EQ(transport_write(writer, pattern(kPipeCapacity - 10)), kPipeCapacity - 10);
    auto fill = [](std::span<std::uint8_t> record) -> Status {
        std::fill(record.begin(), record.end(), 7);
        return {};
    };
    Transport timed = *transport_try_clone(writer);
    ASSERT_TRUE(transport_set_write_timeout(timed, 50ms));
    EXPECT_EQ(transport_write_with(timed, 100, fill).error().error_number(), kPipeTimedOut);
    // Clones share their timeouts, so the 50 ms set above holds for writer too. It must be raised
    // before the next write starts, or that one would also time out while settle() and the checks
    // run.
    ASSERT_TRUE(transport_set_write_timeout(timed, 30s));

    auto pending = std::async(std::launch::async, [&] { return transport_write_with(writer, 100, fill); });
    settle();
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    std::vector<std::uint8_t> got(kPipeCapacity - 10 + 100);
    // Reading 200 bytes leaves 210 free, enough for the whole record, and the waiting writer must
    // then finish before the rest is read.
    ASSERT_TRUE(transport_read_exact(reader, std::span(got).first(200)));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(pending.get());
    ASSERT_TRUE(transport_read_exact(reader, std::span(got).subspan(200)));
    EXPECT_EQ(got.back(), 7);
    EXPECT_EQ(std::count(got.end() - 100, got.end(), 7), 100);
}

TEST_P(TransportBoth, ReleasingTheLastHandleEndsThePeersRead) {
    auto [a, b] = orva::test::transport_pair(GetParam());
    Transport reader = std::move(b);
    // The handles live in unique_ptrs so that the test decides when each is released. Moving a,
    // not cloning it, leaves no further handle that would keep this end open.
    auto first = std::make_unique<Transport>(std::move(a));
    auto second = std::make_unique<Transport>(*transport_try_clone(*first));
    const std::uint8_t bytes[] = {1, 2};
    ASSERT_TRUE(transport_write_all(*first, bytes));

    auto pending = std::async(std::launch::async, [&] {
        // Asks for three bytes when two were sent, so the read takes those and then waits for
        // either more or the end.
        std::uint8_t got[3];
        return transport_read_exact(reader, got);
    });
    first.reset();
    settle();
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);  // a clone still holds the end
    second.reset();
    if (pending.wait_for(5s) != std::future_status::ready) {
        // Ends the stuck read before leaving the test. The future from std::async waits for its
        // task when destroyed, so the test would otherwise hang instead of failing.
        transport_shutdown(reader);
        FAIL() << "the peer was not told";
    }
    EXPECT_EQ(pending.get().error().error_number(), GetParam() == Kind::Pipe ? kPipeClosed : kUnexpectedEnd);
    if (GetParam() == Kind::Pipe) {
        // A pipe whose other end is gone refuses writes as well as reads.
        std::uint8_t byte[1];
        EXPECT_EQ(transport_write(reader, byte).error().error_number(), kPipeClosed);
    }
}

}  // namespace

namespace {

// A spin with no history behind it.
bool spin(const Transport& transport, std::chrono::microseconds budget) {
    // A new history for each call, because a spin that ran out makes the next wait with the same
    // history sleep at once. The tests that expect false and later true depend on this.
    SpinHistory fresh;
    return transport_spin_for_bytes(transport, budget, fresh);
}

// A spin only looks: it says whether there is something to read, and the read that follows
// takes it. Once the bytes are taken, by a plain read or a record read, it says no again.
TEST(PipeSpin, SaysWhetherBytesAreHeldAndTakesNone) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    // Budgets are short where the spin is expected to run out and long where it should end early,
    // so neither a slow machine nor the test's running time suffers.
    EXPECT_FALSE(spin(reader, 2ms));
    ASSERT_TRUE(transport_write_all(writer, pattern(3)));
    EXPECT_TRUE(spin(reader, 10s));
    // Asked a second time to show that the first spin did not take the bytes.
    EXPECT_TRUE(spin(reader, 10s));
    std::uint8_t got[3];
    ASSERT_TRUE(transport_read_exact(reader, got));
    EXPECT_EQ(got[2], pattern(3)[2]);
    EXPECT_FALSE(spin(reader, 2ms));

    // The same check for the record read, which hands bytes over in place and has to mark them as
    // taken just as a plain read does.
    ASSERT_TRUE(transport_write_all(writer, pattern(4)));
    std::uint8_t record[4];
    ASSERT_TRUE(transport_read_exact_with(reader, record, [](ByteView) -> Status { return {}; }));
    EXPECT_FALSE(spin(reader, 2ms));
    // Bytes written the other way are not this end's to read.
    ASSERT_TRUE(transport_write_all(reader, pattern(2)));
    EXPECT_FALSE(spin(reader, 2ms));
}

// What comes while a spin waits ends it: bytes, or the other end going away, which the read
// after it then reports.
TEST(PipeSpin, EndsWhenBytesComeOrThePeerGoes) {
    struct Case {
        const char* name;
        bool close;
    };
    for (const Case& c : {Case{"bytes", false}, Case{"closed", true}}) {
        SCOPED_TRACE(c.name);
        auto [a, b] = pipe_pair();
        auto writer = std::make_unique<Transport>(std::move(a));
        Transport reader(std::move(b));
        auto later = std::async(std::launch::async, [&] {
            // The pause lets the spin start on an empty, open pipe, so it has to notice the change
            // while it is already waiting.
            settle();
            if (c.close) {
                writer.reset();
                return true;
            }
            return bool(transport_write_all(*writer, pattern(1)));
        });
        // True means that a read will not have to wait, not that there are bytes: it is also the
        // answer when the peer has gone.
        EXPECT_TRUE(spin(reader, 10s));
        ASSERT_TRUE(later.get());
        std::uint8_t byte[1];
        auto read = transport_read(reader, byte);
        if (c.close) {
            EXPECT_EQ(read.error().error_number(), kPipeClosed);
        } else {
            EXPECT_EQ(read, 1u);
        }
    }
}

// The kernel wakes a socket's reader itself: a socket never spins, even with bytes waiting.
TEST(PipeSpin, ASocketNeverSpins) {
    auto [a, b] = orva::test::transport_pair(Kind::Tcp);
    ASSERT_TRUE(transport_write_all(a, pattern(8)));
    auto start = std::chrono::steady_clock::now();
    // False despite 8 waiting bytes, and well before the 30 s budget is over, so a caller goes
    // straight to its blocking read.
    EXPECT_FALSE(spin(b, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// After a spin that ran out, the next wait sleeps at once even though bytes come soon after;
// bytes already there are still seen.
TEST(PipeSpin, AfterASpinThatRanOutTheNextWaitSleeps) {
    auto [a, b] = pipe_pair();
    Transport writer(std::move(a));
    Transport reader(std::move(b));
    SpinHistory history;
    // Nothing was written, so this spin runs out and is recorded in the history that the calls
    // below share.
    EXPECT_FALSE(transport_spin_for_bytes(reader, 1ms, history));
    auto later = std::async(std::launch::async, [&] {
        settle();
        return bool(transport_write_all(writer, pattern(1)));
    });
    auto start = std::chrono::steady_clock::now();
    // The byte comes after about 50 ms. A wait that really spun for up to 10 s would see it and
    // return true, so false shows that it did not spin.
    EXPECT_FALSE(transport_spin_for_bytes(reader, 10s, history));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Waits until the byte is surely in the pipe, so the last call does not depend on timing.
    ASSERT_TRUE(later.get());
    EXPECT_TRUE(transport_spin_for_bytes(reader, 10s, history));
}

}  // namespace
