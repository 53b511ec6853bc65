// What one phone-side session returns, and how the phone reads the end of a visit from it: the
// kind of end for the statistics, the change count for the history, and the "ended" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace orva::core {

/// What a session that ended normally (the computer said Bye) returns.
struct SessionSummary {
    std::optional<std::uint32_t> p0;  // ms from the Hello reply to the first ClassDone
    std::optional<std::uint32_t> p1;  // ms to the first ClassDone of a class other than 0
    std::uint64_t pushed = 0;
    std::uint64_t served = 0;
    std::uint64_t applied = 0;
    std::uint64_t crumbs = 0;
    bool ended_normally = true;
};

/// How a visit ended, for the statistics and the history.
struct VisitEnd {
    bool clean = false;
    std::uint32_t changes = 0;
};

/// A summary ends clean with its applied count (low 32 bits); "ended on this phone" and the guest
/// session's end are clean with no changes; any other failure is clean only when the owner ended
/// or cut the link on the phone, and dropped otherwise.
VisitEnd classify_visit_end(const Result<SessionSummary>& result, bool ended_on_phone);

/// True for the error of a computer refused during a lockout.
bool is_lockout_refusal(const CoreError& error);

/// The visit's "ended" event: its counts after a summary; "disconnected on this phone" after a
/// failure when the owner ended or cut the link; otherwise the error's display text.
std::string ended_event_for(bool local, const Result<SessionSummary>& result, bool ended_on_phone);

}  // namespace orva::core
