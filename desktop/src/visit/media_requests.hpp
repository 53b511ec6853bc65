// The media handler: Briefcase audio and video played by the UI page, answered range by range
// (at most 1 MiB each) from the file's bytes here or, range by range, from the phone. Nothing of
// a file is written to disk.
#pragma once

#include <cstdint>
#include <memory>

#include "app/state.hpp"

namespace orva::desktop {

/// Ranges asked of the phone at once for media; a further request is answered 503.
inline constexpr std::size_t kMaxPendingMedia = 8;

/// "{origin}/{token}/{item id}": where the UI page plays a Briefcase file from.
std::string media_address(const AppState& state, std::uint32_t item_id);

/// Answers a media request now, or asks the phone for its range and keeps it waiting.
void serve_media_request(AppState& state, const MediaRequestData& request, std::shared_ptr<MediaResponder> responder);

/// Answers the waiting media request that asked for exactly this range (request id, item id and
/// offset); false when none did.
bool answer_media_range(AppState& state, std::uint32_t request_id, std::uint32_t item_id, std::uint64_t offset,
                        core::ByteView bytes);

/// The phone refused or failed range `request_id`: its waiting media request gets 502. False
/// when no media request waited for it.
bool fail_media_request(AppState& state, std::uint32_t request_id);

/// Every waiting media request gets 503; none waits afterwards.
void fail_pending_media(AppState& state);

}  // namespace orva::desktop
