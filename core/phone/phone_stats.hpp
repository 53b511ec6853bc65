// The phone's session statistics, the "ORST1" record of the Wallet item "phone/stats": how many
// sessions were admitted and how they ended, sessions cut short by the service stopping, and how
// long computers waited for their first pushed items. Reading and writing the Wallet item is the
// caller's; this module holds the record and the rules by which each counter changes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::string_view kPhoneStatsItemName = "phone/stats";
inline constexpr std::uint8_t kPhoneStatsClass = 0;
inline constexpr std::size_t kMaxTimingPairs = 20;

struct PhoneStats {
    std::uint32_t sessions = 0;
    std::uint32_t clean = 0;
    std::uint32_t dropped = 0;
    std::uint32_t interrupted = 0;
    bool open = false;                                             // an admitted session is in progress
    std::vector<std::pair<std::uint32_t, std::uint32_t>> timings;  // (p0, p1) in milliseconds, oldest first
    bool operator==(const PhoneStats&) const = default;
};

/// The record, with only the newest 20 timing pairs when more are held.
Bytes encode_stats(const PhoneStats& stats);

/// The statistics of a sound record, or none: wrong magic, an open byte above 1, more than 20
/// pairs, a length other than 23 + 8 per pair, or fewer sessions than clean, dropped and
/// interrupted together.
std::optional<PhoneStats> parse_stats(ByteView record);

/// `parse_stats`, with zero statistics for a damaged record: the next save replaces it.
PhoneStats decode_stats(ByteView record);

/// An admitted computer: one more session (staying at the top once there), and open.
void note_admission(PhoneStats& stats);

/// The end of an admitted session, counted only while open is set: clean or dropped goes up by
/// one, the timing pair is kept when both were measured (the newest 20 stay), and open stays set
/// only while another admitted session is in progress. Gives whether anything was counted.
bool note_session_end(PhoneStats& stats, bool clean, std::optional<std::uint32_t> p0, std::optional<std::uint32_t> p1,
                      bool others_in_progress);

/// At service start: a session still open when the service last stopped counts as interrupted,
/// and open is cleared. Gives whether the statistics changed (and so need saving).
bool note_interrupted_session(PhoneStats& stats);

}  // namespace orva::core
