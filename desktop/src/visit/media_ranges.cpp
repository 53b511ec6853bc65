/*
 * Sorts a file by its name into a preview kind and MIME type, reads a Range header into byte
 * positions, and builds the replies that carry the result. The media handler looks up the kind
 * first, then parses the range against the file's size, and hands the bytes it got to the 206
 * builder. Range parsing does not apply kMediaRangeBytes, so the caller has to cut the range
 * before it fetches any bytes.
 */
#include "visit/media_ranges.hpp"

#include <array>
#include <limits>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace orva::desktop {

namespace {

struct KindRow {
    std::string_view extension;
    MediaKind kind;
};

// Extensions must be written in lower case, because the name is lower-cased before the comparison.
// A row of kind "audio" or "video" also makes its files streamable through is_streamed_kind.
constexpr std::array kKinds{
    KindRow{"jpg", {"img", "image/jpeg"}},
    KindRow{"jpeg", {"img", "image/jpeg"}},
    KindRow{"png", {"img", "image/png"}},
    KindRow{"gif", {"img", "image/gif"}},
    KindRow{"webp", {"img", "image/webp"}},
    KindRow{"svg", {"img", "image/svg+xml"}},
    KindRow{"txt", {"text", "text/plain"}},
    KindRow{"md", {"text", "text/plain"}},
    KindRow{"csv", {"text", "text/plain"}},
    KindRow{"json", {"text", "text/plain"}},
    KindRow{"docx", {"office", "application/octet-stream"}},
    KindRow{"xlsx", {"office", "application/octet-stream"}},
    KindRow{"pptx", {"office", "application/octet-stream"}},
    KindRow{"odt", {"office", "application/octet-stream"}},
    KindRow{"ods", {"office", "application/octet-stream"}},
    KindRow{"odp", {"office", "application/octet-stream"}},
    KindRow{"mp3", {"audio", "audio/mpeg"}},
    KindRow{"wav", {"audio", "audio/wav"}},
    KindRow{"ogg", {"audio", "audio/ogg"}},
    KindRow{"oga", {"audio", "audio/ogg"}},
    KindRow{"m4a", {"audio", "audio/mp4"}},
    KindRow{"mp4", {"video", "video/mp4"}},
    KindRow{"m4v", {"video", "video/mp4"}},
    KindRow{"webm", {"video", "video/webm"}},
};

std::optional<std::uint64_t> read_u64(std::string_view text) {
    return core::read_decimal(text, std::numeric_limits<std::uint64_t>::max(), {.plus_sign = true});
}

}  // namespace

MediaKind media_kind_and_type(std::string_view name) {
    // "Song.MP3" gives "mp3"; "clip." leaves an empty extension, which matches no row and ends as
    // "none".
    auto dot = name.rfind('.');
    auto extension = core::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (const auto& row : kKinds)
        if (row.extension == extension) return row.kind;
    return {"none", ""};
}

bool is_streamed_kind(std::string_view kind) { return kind == "audio" || kind == "video"; }

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::optional<std::string_view> value,
                                                                          std::uint64_t size) {
    // Must come before any use of size - 1, which would wrap round to 2^64 - 1 for an empty file.
    if (size == 0) return std::nullopt;
    if (!value) return std::pair<std::uint64_t, std::uint64_t>{0, size - 1};
    auto text = core::trim_white_space(*value);
    constexpr std::string_view kUnit = "bytes=";
    if (!text.starts_with(kUnit)) return std::nullopt;
    text.remove_prefix(kUnit.size());
    // Only the first range counts: "bytes=0-99,200-299" becomes "0-99". Without a comma, find
    // gives npos and substr keeps the whole text.
    text = core::trim_white_space(text.substr(0, text.find(',')));
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = core::trim_white_space(text.substr(0, dash));
    auto last = core::trim_white_space(text.substr(dash + 1));
    std::uint64_t start = 0, end = size - 1;
    if (!first.empty()) {
        auto from = read_u64(first);
        if (!from) return std::nullopt;
        start = *from;
        if (!last.empty()) {
            auto to = read_u64(last);
            if (!to) return std::nullopt;
            // An end past the file is cut, not refused: "bytes=900-2000" of 1000 bytes gives (900,
            // 999).
            end = std::min(*to, size - 1);
        }
    } else {
        // Without a start, the number counts bytes from the end: "bytes=-200" of 1000 gives (800,
        // 999), and "bytes=-5000" the whole file. "bytes=-" and "bytes=-0" give none.
        auto suffix = last.empty() ? std::nullopt : read_u64(last);
        if (!suffix || *suffix == 0) return std::nullopt;
        start = *suffix > size ? 0 : size - *suffix;
    }
    // Refuses "bytes=1000-" of 1000 bytes as well as "bytes=500-100". What passes has start <= end
    // < size, so the caller's end - start + 1 is at least 1 and cannot wrap.
    if (start >= size || end < start) return std::nullopt;
    return std::pair{start, end};
}

MediaReply media_reply(std::uint16_t status) { return {status, {{"Cache-Control", "no-store"}}, {}}; }

MediaReply media_unsatisfiable_reply(std::uint64_t size) {
    return {416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
}

MediaReply media_range_reply(std::string_view mime, std::uint64_t start, core::ByteView bytes, std::uint64_t size) {
    // An empty piece has no last byte; it is named by its start alone.
    auto last = bytes.empty() ? start : start + bytes.size() - 1;
    // The first 100 bytes of 1000 are announced as "bytes 0-99/1000". The last header is needed
    // because browsers hide Content-Range from scripts of another origin unless it is exposed.
    return {
        206,
        {{"Content-Type", std::string(mime)},
         {"Accept-Ranges", "bytes"},
         {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size)},
         {"Cache-Control", "no-store"},
         {"Access-Control-Allow-Origin", "*"},
         {"Access-Control-Expose-Headers", "Content-Range"}},
        std::string(bytes.begin(), bytes.end())};
}

std::string_view media_reason(std::uint16_t status) {
    switch (status) {
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

}  // namespace orva::desktop
