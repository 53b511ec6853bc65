/*
 * Fetches a file from the phone one range at a time. The first request is sent at the start, each
 * fitting reply is appended and triggers the next request, and the last one hands the whole file
 * to a share or a preview. There is at most one read and one pending share, and when a read is
 * given up the share goes with it. Media requests are offered every range and every refusal first;
 * the read gets what they do not claim.
 */
#include "visit/briefcase_reads.hpp"

#include <algorithm>
#include <utility>

#include "app/state_push.hpp"
#include "commands/briefcase_commands.hpp"
#include "visit/sharing_driver.hpp"
#include "visit/media_requests.hpp"

namespace orva::desktop {

namespace {

// A file of 10,000,000 bytes is asked for as 4,194,304, 4,194,304 and 1,611,392. The offset must
// not exceed the size, or the subtraction wraps; the minimum keeps the result within 32 bits.
std::uint32_t next_length(std::uint64_t size, std::uint64_t offset) {
    return static_cast<std::uint32_t>(std::min(size - offset, kReadRangeBytes));
}

void append_file_chunk(AppState& state, const core::session_event::RangeArrived& range) {
    auto& reading = state.visit.briefcase.reading;
    // A late reply to a replaced read fails one of these tests and is ignored. Requiring the
    // offset to equal the bytes held rules out gaps and repeats.
    if (!reading || reading->request_id != range.request_id || reading->item_id != range.item_id ||
        reading->buffer.size() != range.offset)
        return;
    // The buffer never outgrows the size, so the subtraction cannot wrap. An empty range must end
    // the read, or the same offset would be asked for again without end.
    if (range.bytes.empty() || range.bytes.size() > reading->size - reading->buffer.size()) {
        // The phone answered with nothing or with more than the file holds: the read cannot end well.
        reading.reset();
        state.pending_share = PendingShare{};
        ui_toast(state, UiText::briefcase_read_failed);
        return;
    }
    reading->buffer.insert(reading->buffer.end(), range.bytes.begin(), range.bytes.end());
    if (reading->buffer.size() < reading->size) {
        if (!state.visit.session) {
            reading.reset();
            state.pending_share = PendingShare{};
            return;
        }
        // The new request id replaces the answered one, so a second copy of that reply no longer
        // matches.
        reading->request_id = core::request_range(*state.visit.session, reading->item_id, reading->buffer.size(),
                                                  next_length(reading->size, reading->buffer.size()));
        return;
    }
    // The read and the share are taken out of the state before the file is handed on, so a new
    // read started from there is not cleared by this one.
    auto done = std::move(*reading);
    reading.reset();
    auto seconds = std::chrono::duration<double>(state.now() - done.started).count();
    // The floor of one millisecond avoids a division by zero when the read took no measurable
    // time.
    state.visit.briefcase.last_fetch_rate = static_cast<double>(done.size) / std::max(seconds, 0.001);
    auto share = std::exchange(state.pending_share, PendingShare{});
    // A share meant for another item is discarded, and the file is shown as a preview.
    if (share.kind != ShareKind::None && share.item_id == done.item_id)
        share_briefcase_bytes(state, share.kind, done.item_id, core::ByteView(done.buffer));
    else
        show_preview(state, done.item_id, core::ByteView(done.buffer));
}

}  // namespace

bool start_file_read(AppState& state, const BriefcaseFile& file) {
    // Tested before anything changes, so without a session an older read and its share stay.
    if (!state.visit.session) return false;
    BriefcaseRead read;
    read.buffer.reserve(file.size);
    read.started = state.now();
    read.size = file.size;
    read.item_id = file.item_id;
    read.request_id = core::request_range(*state.visit.session, file.item_id, 0, next_length(file.size, 0));
    state.visit.briefcase.reading = std::move(read);
    // A caller that wants to share must therefore set the pending share after this function
    // returns.
    state.pending_share = PendingShare{};  // a read for a share sets it again
    return true;
}

void take_range(AppState& state, core::session_event::RangeArrived& range) {
    // Counted before the range is matched, so dropped ranges are included.
    state.bytes_received += range.bytes.size();
    if (!answer_media_range(state, range.request_id, range.item_id, range.offset, range.bytes))
        append_file_chunk(state, range);
    range.bytes = core::SecretBytes{};  // the old bytes wipe themselves
}

void fail_briefcase_request(AppState& state, std::uint32_t request_id) {
    // An id that neither a media request nor the current read waits for has no effect.
    if (fail_media_request(state, request_id)) return;
    auto& reading = state.visit.briefcase.reading;
    if (reading && reading->request_id == request_id) {
        reading.reset();
        state.pending_share = PendingShare{};
        ui_toast(state, UiText::briefcase_read_failed);
    }
}

void drop_session_reads(AppState& state) {
    fail_pending_media(state);
    state.visit.briefcase.reading.reset();
    state.pending_share = PendingShare{};
}

}  // namespace orva::desktop
