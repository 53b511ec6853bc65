/*
 * Keeps numbered changes in a sequence-ordered map until they are acknowledged, and converts a
 * single change to and from its byte record. Appending validates first, then takes the next
 * number; acknowledging drops a prefix of the map, while removal takes out one entry. The
 * functions here take no lock, so callers sharing a journal must hold its mutex around each call.
 * Encoding and parsing touch no journal and must agree on field order and limits.
 */
#include "link/journal.hpp"

#include <limits>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORJE1";
constexpr std::uint8_t kPut = 1;
constexpr std::uint8_t kDelete = 2;
// Never given to an entry: append refuses once the counter reaches it, so the increment cannot
// wrap to 0.
constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();
constexpr auto kTooLarge = CoreError::rejected("journal entry too large");

// Sizes are checked first, so the UTF-8 scan covers at most 1,024 bytes.
Status check_entry_fields(std::string_view name, std::size_t payload_size) {
    if (name.size() > kMaxJournalNameBytes || payload_size > kMaxJournalEntryPayload) return fail(kTooLarge);
    if (!is_valid_utf8(name)) return fail(CoreError::format());
    return {};
}

}  // namespace

std::shared_ptr<SharedJournal> new_shared_journal() { return std::make_shared<SharedJournal>(); }

Result<std::uint64_t> journal_append(Journal& journal, bool is_delete, std::uint32_t item_id, std::uint8_t item_class,
                                     std::string_view name, ByteView payload) {
    ORVA_TRY(check_entry_fields(name, payload.size()));
    if (is_delete && (item_id == 0 || !payload.empty())) return fail(CoreError::rejected("bad delete"));
    if (journal.next_sequence == kLastSequence) return fail(CoreError::rejected("journal exhausted"));
    std::uint64_t sequence = journal.next_sequence++;
    JournalEntry entry{SecretString(name), to_secret(payload), sequence, item_id, is_delete, item_class};
    journal.entries.insert_or_assign(sequence, std::move(entry));
    return sequence;
}

void journal_ack(Journal& journal, std::uint64_t sequence) {
    journal.entries.erase(journal.entries.begin(), journal.entries.upper_bound(sequence));
    // Acknowledging 5 when the next sequence is 3 moves it to 6; an older acknowledgement never
    // lowers it. The maximum stays put instead of wrapping to 0.
    std::uint64_t past = sequence == kLastSequence ? kLastSequence : sequence + 1;
    if (journal.next_sequence < past) journal.next_sequence = past;
}

// The counter stays as it is, so a removed sequence is not handed out again.
bool journal_remove(Journal& journal, std::uint64_t sequence) { return journal.entries.erase(sequence) > 0; }

std::size_t journal_count_through(const Journal& journal, std::uint64_t sequence) {
    return static_cast<std::size_t>(std::distance(journal.entries.begin(), journal.entries.upper_bound(sequence)));
}

// The pointer refers into the map and dangles once that entry is erased.
const JournalEntry* journal_first_after(const Journal& journal, std::uint64_t sequence) {
    auto found = journal.entries.upper_bound(sequence);
    return found == journal.entries.end() ? nullptr : &found->second;
}

Result<SecretBytes> encode_journal_entry(const JournalEntry& entry) {
    auto name = entry.name.view();
    ORVA_TRY(check_entry_fields(name, entry.payload.size()));
    SecretBytes out;
    // The fixed fields take 5 + 8 + 1 + 4 + 1 + 2 + 4 = 25 bytes.
    out.reserve(25 + name.size() + entry.payload.size());
    put_text(out, kMagic);
    put_u64(out, entry.sequence);
    put_u8(out, entry.is_delete ? kDelete : kPut);
    put_u32(out, entry.item_id);
    put_u8(out, entry.item_class);
    put_bytes16(out, as_bytes(name));
    put_u32(out, static_cast<std::uint32_t>(entry.payload.size()));
    put_bytes(out, entry.payload);
    return out;
}

Result<JournalEntry> parse_journal_entry(ByteView record) {
    ByteReader in(record);
    ORVA_TRY(in.expect(kMagic));
    JournalEntry entry;
    entry.sequence = ORVA_TRY(in.u64());
    auto change = ORVA_TRY(in.u8());
    if (change != kPut && change != kDelete) return fail(CoreError::format());
    entry.is_delete = change == kDelete;
    entry.item_id = ORVA_TRY(in.u32());
    entry.item_class = ORVA_TRY(in.u8());
    entry.name = SecretString(ORVA_TRY(in.text16(kMaxJournalNameBytes)));
    auto payload_length = ORVA_TRY(in.u32());
    // Checked before the payload is taken, since the 32-bit length field can claim almost 4 GiB.
    if (payload_length > kMaxJournalEntryPayload) return fail(CoreError::format());
    entry.payload = ORVA_TRY(take_bytes(in, payload_length));
    if (!in.at_end()) return fail(CoreError::format());
    if (entry.is_delete && (entry.item_id == 0 || !entry.payload.empty())) return fail(CoreError::format());
    return entry;
}

}  // namespace orva::core
