// The journal of Wallet changes the computer has made and the phone has not yet acknowledged,
// and the "ORJE1" record of one change (also the plaintext of an egg).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kMaxJournalNameBytes = 1'024;
inline constexpr std::size_t kMaxJournalEntryPayload = 16'777'216;

/// One change: a put stores the payload under the item (item id 0 asks the phone to create it),
/// a delete removes the item. Name and payload wipe themselves when dropped.
struct JournalEntry {
    SecretString name;
    SecretBytes payload;
    std::uint64_t sequence = 0;
    std::uint32_t item_id = 0;
    bool is_delete = false;
    std::uint8_t item_class = 0;

    bool operator==(const JournalEntry&) const = default;
};

/// The changes not yet acknowledged, by sequence, and the sequence the next change gets.
struct Journal {
    std::uint64_t next_sequence = 1;
    std::map<std::uint64_t, JournalEntry> entries;
};

/// The journal as the shell and the session thread share it: each takes the mutex only around
/// its own step and never sends on the link while holding it.
struct SharedJournal {
    std::mutex mutex;
    Journal journal;
};
std::shared_ptr<SharedJournal> new_shared_journal();

/// Appends a change and gives its sequence. "journal entry too large" for a name over 1,024
/// bytes or a payload over 16 MiB, `Format` for a name that is not UTF-8, "bad delete" for a
/// delete of item 0 or with a payload, "journal exhausted" when the sequences are used up. A
/// failed append leaves the journal as it was.
Result<std::uint64_t> journal_append(Journal& journal, bool is_delete, std::uint32_t item_id, std::uint8_t item_class,
                                     std::string_view name, ByteView payload);

/// The phone has applied everything up to and including `sequence`: those entries go, and the
/// next sequence moves past it.
void journal_ack(Journal& journal, std::uint64_t sequence);

/// Removes the entry with this sequence (one acknowledgement); false when there is none.
bool journal_remove(Journal& journal, std::uint64_t sequence);

/// How many entries have a sequence at most `sequence`.
std::size_t journal_count_through(const Journal& journal, std::uint64_t sequence);

/// The entry with the lowest sequence above `sequence`, or none.
const JournalEntry* journal_first_after(const Journal& journal, std::uint64_t sequence);

/// The "ORJE1" record of an entry; "journal entry too large" over the limits, `Format` for a
/// name that is not UTF-8.
Result<SecretBytes> encode_journal_entry(const JournalEntry& entry);

/// Reads one "ORJE1" record with nothing after it; `Format` for anything malformed, including a
/// delete of item 0 or with a payload.
Result<JournalEntry> parse_journal_entry(ByteView record);

}  // namespace orva::core
