// The pieces of a media reply that need no state: the kind and type of a Briefcase file by its
// name, the byte range a Range header asks for, and the replies the media handler sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace orva::desktop {

/// The most file data one media reply carries: 1 MiB.
inline constexpr std::uint64_t kMediaRangeBytes = 1'048'576;

/// What a file is to the previews: "img", "text", "audio", "video", "office" or "none", and its
/// MIME type (empty for "none").
struct MediaKind {
    std::string_view kind;
    std::string_view mime;
    bool operator==(const MediaKind&) const = default;
};

/// The kind and type of a file by the text after its last "." (the whole name without one),
/// compared with its ASCII letters lower-cased.
MediaKind media_kind_and_type(std::string_view name);

/// True for the kinds the media handler streams: "audio" and "video".
bool is_streamed_kind(std::string_view kind);

/// The first range of a Range header value (none: no header) as inclusive (start, end) within a
/// file of `size` bytes; none when no range of it can be served (or the file is empty).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::optional<std::string_view> value,
                                                                          std::uint64_t size);

/// A reply to a media request: status, headers in order, body.
struct MediaReply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// A reply with only "Cache-Control: no-store" and no body (404, 502, 503).
MediaReply media_reply(std::uint16_t status);

/// 416 with "Content-Range: bytes */{size}" and no body.
MediaReply media_unsatisfiable_reply(std::uint64_t size);

/// 206 carrying `bytes` from `start` of a file of `size` bytes.
MediaReply media_range_reply(std::string_view mime, std::uint64_t start, core::ByteView bytes, std::uint64_t size);

/// The reason phrase of the statuses the media handler sends.
std::string_view media_reason(std::uint16_t status);

}  // namespace orva::desktop
