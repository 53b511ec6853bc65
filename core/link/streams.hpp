// The receiving side's collector of streams: a header announces a stream id and a length, then
// `StreamData` pieces arrive in order until the whole buffer can be handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// Bytes the computer's session lets the phone announce at once.
inline constexpr std::uint64_t kComputerStreamBudget = 1'073'741'824;
/// Bytes the phone-side session lets a computer announce at once.
inline constexpr std::uint64_t kPhoneStreamBudget = 67'108'864;
inline constexpr std::size_t kMaxOpenStreams = 4;

/// The ids, count and byte budget of a table, apart from what its streams carry.
struct StreamLedger {
    std::uint32_t highest_id = 0;
    std::uint64_t reserved = 0;
    std::uint64_t budget = 0;
};

/// Admits a stream header: "stream id reused" unless `id` is above every id seen (the id counts as
/// seen even when the open is refused); for a non-empty stream also "too many open streams" when
/// four are open and "stream budget exceeded" when the reserved bytes would pass the budget.
/// On success a non-empty stream's length is added to the reserved bytes.
Status ledger_admit(StreamLedger& ledger, std::size_t open_streams, std::uint32_t id, std::uint32_t length);

/// A stream whose last byte has arrived, with the description given when it opened.
template <typename Description>
struct FinishedStream {
    Description description;
    SecretBytes bytes;
};

/// Open streams by id; `Description` is the caller's record of what each stream is. The bytes of
/// open streams wipe themselves when the table is dropped.
template <typename Description>
struct StreamTable {
    struct Open {
        Description description;
        std::uint32_t declared = 0;
        SecretBytes received;
    };
    std::unordered_map<std::uint32_t, Open> open;
    StreamLedger ledger;
};

template <typename Description>
StreamTable<Description> new_stream_table(std::uint64_t budget) {
    StreamTable<Description> table;
    table.ledger.budget = budget;
    return table;
}

/// Opens a stream. A length of 0 gives the finished, empty stream at once; otherwise nothing
/// until its bytes arrive. Refusals as for `ledger_admit`; a refused description is dropped.
template <typename Description>
Result<std::optional<FinishedStream<Description>>> stream_open(StreamTable<Description>& table, std::uint32_t id,
                                                               std::uint32_t length, Description description) {
    ORVA_TRY(ledger_admit(table.ledger, table.open.size(), id, length));
    if (length == 0) return FinishedStream<Description>{std::move(description), {}};
    typename StreamTable<Description>::Open stream{std::move(description), length, {}};
    stream.received.reserve(length);
    table.open.emplace(id, std::move(stream));
    return std::nullopt;
}

/// Appends a piece to an open stream; gives the finished stream when the piece completes it.
/// "data for unknown stream" for an id that is not open, "stream overflow" (the stream left as
/// it was) for bytes past the declared length.
template <typename Description>
Result<std::optional<FinishedStream<Description>>> stream_data(StreamTable<Description>& table, std::uint32_t id,
                                                               ByteView bytes) {
    auto found = table.open.find(id);
    if (found == table.open.end()) return fail(CoreError::rejected("data for unknown stream"));
    auto& stream = found->second;
    if (bytes.size() > stream.declared - stream.received.size()) return fail(CoreError::rejected("stream overflow"));
    stream.received.insert(stream.received.end(), bytes.begin(), bytes.end());
    if (stream.received.size() < stream.declared) return std::nullopt;
    FinishedStream<Description> done{std::move(stream.description), std::move(stream.received)};
    table.ledger.reserved -= stream.declared;
    table.open.erase(found);
    return done;
}

}  // namespace orva::core
