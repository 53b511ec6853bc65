/*
 * Answers a player's requests for Briefcase audio and video, at once from bytes held in memory or
 * later with bytes from the phone. serve_media_request checks address, kind and range, then either
 * replies or parks the responder in range_requests under the id that request_range returned. A
 * parked request is finished by answer_media_range, fail_media_request or fail_pending_media. Each
 * of them takes the entry out of the map before replying, so a responder is not answered twice.
 */
#include "visit/media_requests.hpp"

#include <algorithm>
#include <limits>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "visit/media_ranges.hpp"

namespace orva::desktop {

namespace {

void send_reply(MediaResponder& responder, MediaReply reply) {
    responder.respond(reply.status, std::string(media_reason(reply.status)), reply.headers, std::move(reply.body));
}

/// The path of a request target or address, without its query or fragment.
std::string_view request_path(std::string_view uri) {
    // Testing for a leading slash first keeps a "://" inside a query from being taken for a
    // scheme. An address without a path gives an empty result, which addressed_item refuses.
    if (!uri.starts_with("/")) {
        auto scheme = uri.find("://");
        if (scheme == std::string_view::npos) return {};
        auto path = uri.find('/', scheme + 3);
        uri = path == std::string_view::npos ? std::string_view() : uri.substr(path);
    }
    return uri.substr(0, uri.find_first_of("?#"));
}

/// The item id of "/{token}/{n}" when the token is this visit's.
std::optional<std::uint32_t> addressed_item(std::string_view path, std::string_view token) {
    if (!path.starts_with("/")) return std::nullopt;
    path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(0, slash) != token) return std::nullopt;
    auto rest = path.substr(slash + 1);
    // The 32-bit limit makes the cast below lossless; with token "abc", "/abc/7" gives 7.
    auto id = core::read_decimal(rest, std::numeric_limits<std::uint32_t>::max(), {.plus_sign = true});
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

/// The Range header's value; one with a character outside visible ASCII (tabs aside) counts as none.
std::optional<std::string_view> range_value(const MediaRequestData& request) {
    for (const auto& [name, value] : request.headers) {
        if (!core::equals_ascii_lower(name, "range")) continue;
        // Where char is signed, bytes from 128 up are negative and fail c < 32; where it is
        // unsigned they fail c > 126. Such a value is treated like a missing header, so the file
        // is served from its start instead of getting 416.
        for (char c : value)
            if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
        return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace

std::string media_address(const AppState& state, std::uint32_t item_id) {
    return state.views.media_origin + "/" + state.visit.media_token + "/" + std::to_string(item_id);
}

void serve_media_request(AppState& state, const MediaRequestData& request, std::shared_ptr<MediaResponder> responder) {
    auto item_id = addressed_item(request_path(request.uri), state.visit.media_token);
    auto& briefcase = state.visit.briefcase;
    // A bad address and an unknown item id both end at files.end(), so both get the same 404.
    auto file = item_id ? std::ranges::find(briefcase.files, *item_id, &BriefcaseFile::item_id) : briefcase.files.end();
    if (file == briefcase.files.end()) return send_reply(*responder, media_reply(404));
    auto kind = media_kind_and_type(file->name.view());
    if (!is_streamed_kind(kind.kind)) return send_reply(*responder, media_reply(404));
    auto range = parse_range_header(range_value(request), file->size);
    if (!range) return send_reply(*responder, media_unsatisfiable_reply(file->size));
    // The range is inclusive, hence the + 1. A request for 0-4999999 is cut to 1,048,576 bytes,
    // and Content-Range tells the player where the piece ended. The cap also lets the length fit
    // the 32-bit casts below.
    auto length = std::min(range->second - range->first + 1, kMediaRangeBytes);
    // Files held here need no session and take no place among the waiting requests.
    if (file->bytes) {
        core::ByteView bytes(*file->bytes);
        return send_reply(*responder,
                          media_range_reply(kind.mime, range->first, bytes.subspan(range->first, length), file->size));
    }
    // Checked before the phone is asked, so no range is requested that could not be parked. With 8
    // waiting, the ninth gets 503.
    if (!state.visit.session || briefcase.range_requests.size() >= kMaxPendingMedia)
        return send_reply(*responder, media_reply(503));
    auto id = core::request_range(*state.visit.session, *item_id, range->first, static_cast<std::uint32_t>(length));
    // Type, start and file size are kept with the responder, so the later reply needs no second
    // look at the file list.
    briefcase.range_requests[id] = PendingMediaRequest{std::move(responder),
                                                       std::string(kind.mime),
                                                       range->first,
                                                       file->size,
                                                       *item_id,
                                                       static_cast<std::uint32_t>(length)};
}

bool answer_media_range(AppState& state, std::uint32_t request_id, std::uint32_t item_id, std::uint64_t offset,
                        core::ByteView bytes) {
    auto& waiting = state.visit.briefcase.range_requests;
    auto found = waiting.find(request_id);
    // A mismatch in item or offset leaves the request waiting, and false tells the caller that
    // these bytes were not used.
    if (found == waiting.end() || found->second.item_id != item_id || found->second.start != offset) return false;
    auto pending = std::move(found->second);
    waiting.erase(found);
    // Bytes beyond the requested length are dropped. A shorter answer goes out as it is: 500 bytes
    // from offset 0 are announced as 0-499.
    send_reply(*pending.responder,
               media_range_reply(pending.mime, pending.start,
                                 bytes.first(std::min<std::size_t>(bytes.size(), pending.length)), pending.size));
    return true;
}

bool fail_media_request(AppState& state, std::uint32_t request_id) {
    // extract unlinks the entry but keeps it alive in the node, so the responder can still be
    // used; an unknown id gives an empty node.
    auto pending = state.visit.briefcase.range_requests.extract(request_id);
    if (!pending) return false;
    send_reply(*pending.mapped().responder, media_reply(502));
    return true;
}

void fail_pending_media(AppState& state) {
    // The replies are sent from a local map, with the state's already empty. The explicit clear
    // matters because the standard leaves a moved-from map's contents unspecified.
    auto waiting = std::move(state.visit.briefcase.range_requests);
    state.visit.briefcase.range_requests.clear();
    for (auto& [id, pending] : waiting) send_reply(*pending.responder, media_reply(503));
}

}  // namespace orva::desktop
