#include "phone/phone_stats.hpp"

#include <limits>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORST1";
constexpr std::size_t kFixedSize = 23;

void add_one(std::uint32_t& count) {
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

void keep_newest_pairs(PhoneStats& stats) {
    if (stats.timings.size() > kMaxTimingPairs)
        stats.timings.erase(stats.timings.begin(),
                            stats.timings.end() - static_cast<std::ptrdiff_t>(kMaxTimingPairs));
}

}  // namespace

Bytes encode_stats(const PhoneStats& stats) {
    Bytes out(kMagic.begin(), kMagic.end());
    put_u32(out, stats.sessions);
    put_u32(out, stats.clean);
    put_u32(out, stats.dropped);
    put_u32(out, stats.interrupted);
    out.push_back(stats.open ? 1 : 0);
    std::size_t skip = stats.timings.size() > kMaxTimingPairs ? stats.timings.size() - kMaxTimingPairs : 0;
    out.push_back(static_cast<std::uint8_t>(stats.timings.size() - skip));
    for (std::size_t i = skip; i < stats.timings.size(); ++i) {
        put_u32(out, stats.timings[i].first);
        put_u32(out, stats.timings[i].second);
    }
    return out;
}

std::optional<PhoneStats> parse_stats(ByteView record) {
    if (record.size() < kFixedSize || as_text(record.first(5)) != kMagic) return std::nullopt;
    PhoneStats stats;
    stats.sessions = get_u32(record.data() + 5);
    stats.clean = get_u32(record.data() + 9);
    stats.dropped = get_u32(record.data() + 13);
    stats.interrupted = get_u32(record.data() + 17);
    std::uint8_t open = record[21];
    std::size_t pairs = record[22];
    if (open > 1 || pairs > kMaxTimingPairs || record.size() != kFixedSize + 8 * pairs) return std::nullopt;
    std::uint64_t ended = std::uint64_t{stats.clean} + stats.dropped + stats.interrupted;
    if (stats.sessions < ended) return std::nullopt;
    stats.open = open == 1;
    auto timings = decode_u32_pairs(record, pairs);
    if (!timings) return std::nullopt;
    stats.timings = std::move(*timings);
    return stats;
}

PhoneStats decode_stats(ByteView record) { return parse_stats(record).value_or(PhoneStats{}); }

void note_admission(PhoneStats& stats) {
    add_one(stats.sessions);
    stats.open = true;
}

bool note_session_end(PhoneStats& stats, bool clean, std::optional<std::uint32_t> p0,
                      std::optional<std::uint32_t> p1, bool others_in_progress) {
    if (!stats.open) return false;
    add_one(clean ? stats.clean : stats.dropped);
    if (p0 && p1) {
        stats.timings.emplace_back(*p0, *p1);
        keep_newest_pairs(stats);
    }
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
