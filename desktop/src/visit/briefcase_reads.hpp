// Briefcase files read from the phone: the ranges of a preview's read put together, the ranges
// the media handler waits for, the phone's refusals of either, and what a dropped or replaced
// session leaves of them (nothing).
#pragma once

#include <cstdint>

#include "app/state.hpp"

namespace orva::desktop {

/// The largest range one read of a preview asks for: 4 MiB.
inline constexpr std::uint64_t kReadRangeBytes = 4'194'304;

/// Starts reading the whole file from the phone (replacing an older read, and the pending share
/// with it); false without a session.
bool start_file_read(AppState& state, const BriefcaseFile& file);

/// A range arrived: it answers the media request that asked for it, or goes on the read it
/// belongs to; otherwise it is dropped. The bytes are wiped either way.
void take_range(AppState& state, core::session_event::RangeArrived& range);

/// The phone refused or failed request `request_id`: a media request waiting for it gets 502,
/// a read waiting for it ends with a toast.
void fail_briefcase_request(AppState& state, std::uint32_t request_id);

/// The session's requests die with it: every waiting media request is answered 503 and the
/// read is dropped, so that a reply of the next session (whose ids start again) finds nothing.
void drop_session_reads(AppState& state);

}  // namespace orva::desktop
