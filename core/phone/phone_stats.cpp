/*
 * Counts sessions when they are admitted and again when they end, and turns the counters into a
 * compact record and back. Admission raises the open flag; the two functions that note an end do
 * nothing while it is down, so an end without an admission is not counted. The encoder and the
 * parser must agree on field order and on the pair limit. Nothing here touches storage: the caller
 * loads, changes and saves.
 */
#include "phone/phone_stats.hpp"

#include <limits>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORST1";

void add_one(std::uint32_t& count) {
    // Stops at the top value, because wrapping to 0 would make a long-used phone look new.
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

void keep_newest_pairs(PhoneStats& stats) {
    if (stats.timings.size() > kMaxTimingPairs)
        stats.timings.erase(stats.timings.begin(), stats.timings.end() - static_cast<std::ptrdiff_t>(kMaxTimingPairs));
}

}  // namespace

Bytes encode_stats(const PhoneStats& stats) {
    Bytes out;
    put_text(out, kMagic);
    put_u32(out, stats.sessions);
    put_u32(out, stats.clean);
    put_u32(out, stats.dropped);
    put_u32(out, stats.interrupted);
    put_u8(out, stats.open ? 1 : 0);
    // With 23 pairs held, skip is 3 and pairs 3 to 22 are written, so the count fits its byte and
    // the parser's limit.
    std::size_t skip = stats.timings.size() > kMaxTimingPairs ? stats.timings.size() - kMaxTimingPairs : 0;
    put_u8(out, static_cast<std::uint8_t>(stats.timings.size() - skip));
    for (std::size_t i = skip; i < stats.timings.size(); ++i) {
        put_u32(out, stats.timings[i].first);
        put_u32(out, stats.timings[i].second);
    }
    return out;
}

std::optional<PhoneStats> parse_stats(ByteView record) {
    auto parsed = [&]() -> Result<PhoneStats> {
        ByteReader in(record);
        ORVA_TRY(in.expect(kMagic));
        PhoneStats stats;
        stats.sessions = ORVA_TRY(in.u32());
        stats.clean = ORVA_TRY(in.u32());
        stats.dropped = ORVA_TRY(in.u32());
        stats.interrupted = ORVA_TRY(in.u32());
        auto open = ORVA_TRY(in.u8());
        auto pairs = ORVA_TRY(in.u8());
        // Two pairs need exactly 16 more bytes; a shorter or longer record is refused before a
        // pair is read.
        if (open > 1 || pairs > kMaxTimingPairs || in.remaining() != 8u * pairs) return fail(CoreError::format());
        // Summed in 64 bits, since three 32-bit counts could wrap and pass the check below.
        std::uint64_t ended = std::uint64_t{stats.clean} + stats.dropped + stats.interrupted;
        if (stats.sessions < ended) return fail(CoreError::format());
        stats.open = open == 1;
        for (std::size_t i = 0; i < pairs; ++i) {
            auto p0 = ORVA_TRY(in.u32());
            auto p1 = ORVA_TRY(in.u32());
            stats.timings.emplace_back(p0, p1);
        }
        return stats;
    }();
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

PhoneStats decode_stats(ByteView record) { return parse_stats(record).value_or(PhoneStats{}); }

void note_admission(PhoneStats& stats) {
    add_one(stats.sessions);
    stats.open = true;
}

bool note_session_end(PhoneStats& stats, bool clean, std::optional<std::uint32_t> p0, std::optional<std::uint32_t> p1,
                      bool others_in_progress) {
    if (!stats.open) return false;
    add_one(clean ? stats.clean : stats.dropped);
    if (p0 && p1) {
        stats.timings.emplace_back(*p0, *p1);
        keep_newest_pairs(stats);
    }
    // One flag stands for all running sessions, so it must stay up for the others.
    stats.open = others_in_progress;
    return true;
}

bool note_interrupted_session(PhoneStats& stats) {
    if (!stats.open) return false;
    stats.open = false;
    add_one(stats.interrupted);
    return true;
}

}  // namespace orva::core
