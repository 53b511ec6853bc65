/*
 * Checks stream headers against the ledger; a refusal leaves `reserved` as it was.
 */
#include "link/streams.hpp"

namespace orva::core {

Status ledger_admit(StreamLedger& ledger, std::size_t open_streams, std::uint32_t id, std::uint32_t length) {
    // Id 0 is refused from the start, as `highest_id` begins at 0.
    if (id <= ledger.highest_id) return fail(CoreError::rejected("stream id reused"));
    ledger.highest_id = id;
    if (length == 0) return {};
    if (open_streams >= kMaxOpenStreams) return fail(CoreError::rejected("too many open streams"));
    if (ledger.reserved + length > ledger.budget) return fail(CoreError::rejected("stream budget exceeded"));
    ledger.reserved += length;
    return {};
}

}  // namespace orva::core
