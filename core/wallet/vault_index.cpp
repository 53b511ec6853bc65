/*
 * Turns the item map into the bytes of the sealed index and back. A plaintext is a 12-byte head,
 * the save counter and the entry count, followed by the entries in the map's order. One path
 * encodes the whole map and seals it inside the file's own buffer. The other keeps a plaintext
 * with the offset of each entry, builds the next one by copying unchanged runs, and seals into a
 * separate buffer so that the plaintext survives for the following save. Opening checks the magic,
 * unseals the rest and parses it strictly.
 */
#include "wallet/vault_index.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/keys.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORVX1";
constexpr std::string_view kIndexLabel = "orva/vault-index/v1";
// The fixed part of an entry: id 4, class 1, generation 8, size 8 and name length 2 bytes. The
// name follows at offset 23.
constexpr std::size_t kMinEntrySize = 23;

// The label ties the derived key to the index. Changing it would make every index already written
// impossible to open.
Key32 index_key(const WalletKey& key) { return hkdf_sha256_32(key.view(), std::nullopt, as_bytes(kIndexLabel)); }

// Must agree byte for byte with what `put_entry` writes, since the buffers are sized from it and
// the writers check no bounds. Two items named "mail" and "" need 12 + 27 + 23 = 62 bytes.
std::size_t index_plaintext_size(const VaultIndex& entries) {
    std::size_t total = 12;
    for (const auto& [id, entry] : entries) total += kMinEntrySize + entry.name.size();
    return total;
}

std::size_t entry_size(const IndexEntry& entry) { return kMinEntrySize + entry.name.size(); }

/// Writes one entry at `out`; returns the end of it.
std::uint8_t* put_entry(std::uint8_t* out, std::uint32_t id, const IndexEntry& entry) {
    set_u32(out, id);
    out[4] = entry.item_class;
    set_u64(out + 5, entry.generation);
    set_u64(out + 13, entry.size);
    // The length field has 16 bits while the copy below takes the whole name, so a name must stay
    // within 65,535 bytes or the entry could not be parsed back.
    set_u16(out + 21, static_cast<std::uint16_t>(entry.name.size()));
    if (!entry.name.empty()) std::memcpy(out + kMinEntrySize, entry.name.data(), entry.name.size());
    return out + entry_size(entry);
}

void encode_index_into(std::uint64_t save_counter, const VaultIndex& entries, std::uint8_t* out) {
    // Straight into a buffer of the right size: a Wallet of 100,000 items has a 4 MB index.
    set_u64(out, save_counter);
    set_u32(out + 8, static_cast<std::uint32_t>(entries.size()));
    out += 12;
    for (const auto& [id, entry] : entries) out = put_entry(out, id, entry);
}

/// Seals `plain` (counter already set) into the bytes of "index.orv" at `file`, which has room
/// for exactly that.
Status seal_plaintext_into(const WalletKey& key, ByteView plain, std::span<std::uint8_t> file) {
    std::memcpy(file.data(), kMagic.data(), kMagic.size());
    Key32 sealing = index_key(key);
    return seal_into(sealing, plain, as_bytes(kMagic), file.subspan(kMagic.size()));
}

}  // namespace

SecretBytes encode_index_plaintext(std::uint64_t save_counter, const VaultIndex& entries) {
    SecretBytes out(index_plaintext_size(entries));
    encode_index_into(save_counter, entries, out.data());
    return out;
}

Result<IndexContents> decode_index_plaintext(ByteView plain) {
    ByteReader in(plain);
    IndexContents contents;
    contents.save_counter = ORVA_TRY(in.u64());
    auto count = ORVA_TRY(in.u32());
    // Checked before the loop, so a forged or damaged count cannot start a parse beyond the item
    // limit.
    if (count > kMaxVaultItems) return fail(CoreError::format());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto id = ORVA_TRY(in.u32());
        IndexEntry entry;
        entry.item_class = ORVA_TRY(in.u8());
        entry.generation = ORVA_TRY(in.u64());
        entry.size = ORVA_TRY(in.u64());
        entry.name.assign(ORVA_TRY(in.text16(UINT16_MAX)));
        if (entry.size > kMaxItemSize) return fail(CoreError::format());
        // `emplace` refuses an id already present, so a repeated id fails the parse instead of
        // silently losing one entry. Ids out of order are accepted; the map sorts them.
        if (!contents.entries.emplace(id, std::move(entry)).second) return fail(CoreError::format());
    }
    if (!in.at_end()) return fail(CoreError::format());
    return contents;
}

EncodedIndex encode_index(const VaultIndex& entries) {
    EncodedIndex encoded;
    encoded.plaintext.resize(index_plaintext_size(entries));
    encoded.ids.reserve(entries.size());
    encoded.starts.reserve(entries.size());
    auto* base = encoded.plaintext.data();
    // Bytes 0 to 7, the counter, are left alone here; `seal_encoded_index` fills them.
    set_u32(base + 8, static_cast<std::uint32_t>(entries.size()));
    auto* out = base + 12;
    for (const auto& [id, entry] : entries) {
        encoded.ids.push_back(id);
        // Kept as an offset, not a pointer, so it stays right when the buffer moves.
        encoded.starts.push_back(static_cast<std::size_t>(out - base));
        out = put_entry(out, id, entry);
    }
    return encoded;
}

// Merges the old entries with the changed ids, both ascending. With old ids 2, 5, 9 and changed
// ids 5 (deleted) and 7 (new), it copies 2, drops 5, encodes 7 and copies 9. `out` must be a
// different object from `from`, because its buffers are resized and cleared while `from` is still
// being read.
void reencode_index(const EncodedIndex& from, const VaultIndex& now, const std::set<std::uint32_t>& changed,
                    EncodedIndex& out) {
    const std::size_t old_count = from.ids.size();
    // An entry ends where the next one starts; the last ends with the plaintext.
    auto end_of = [&](std::size_t i) { return i + 1 < old_count ? from.starts[i + 1] : from.plaintext.size(); };
    auto position = [&](std::size_t from_entry, std::uint32_t id) {
        return static_cast<std::size_t>(std::lower_bound(from.ids.begin() + static_cast<std::ptrdiff_t>(from_entry),
                                                         from.ids.end(), id) -
                                        from.ids.begin());
    };
    // The new size and count first, so the buffer is sized once.
    std::size_t size = from.plaintext.size();
    std::size_t count = old_count;
    for (auto id : changed) {
        auto i = position(0, id);
        if (i < old_count && from.ids[i] == id) {
            // A changed id first loses its old entry, then gains its new one if it still exists. A
            // replaced item thus leaves the count as it was, and an id that was added and deleted
            // again changes nothing.
            size -= end_of(i) - from.starts[i];
            --count;
        }
        if (auto it = now.find(id); it != now.end()) {
            size += entry_size(it->second);
            ++count;
        }
    }
    out.plaintext.resize(size);
    out.ids.clear();
    out.starts.clear();
    out.ids.reserve(count);
    out.starts.reserve(count);
    auto* base = out.plaintext.data();
    // Carries over the old counter only to fill the head; sealing overwrites it.
    std::memcpy(base, from.plaintext.data(), 8);
    set_u32(base + 8, static_cast<std::uint32_t>(count));
    std::size_t at = 12;
    // Old entries [begin, end) as one copy; their starts move by the same amount.
    auto copy_run = [&](std::size_t begin, std::size_t end) {
        if (begin == end) return;
        std::size_t first = from.starts[begin];
        std::size_t length = end_of(end - 1) - first;
        std::memcpy(base + at, from.plaintext.data() + first, length);
        out.ids.insert(out.ids.end(), from.ids.begin() + static_cast<std::ptrdiff_t>(begin),
                       from.ids.begin() + static_cast<std::ptrdiff_t>(end));
        // If a run began at 60 and now lands at 40, its entry at 90 moves to 70.
        for (std::size_t i = begin; i < end; ++i) out.starts.push_back(from.starts[i] - first + at);
        at += length;
    };
    std::size_t next = 0;  // the first old entry not yet copied or dropped
    for (auto id : changed) {
        // The search can begin at `next` because the set yields ids in ascending order.
        auto i = position(next, id);
        copy_run(next, i);
        // Steps over the old entry when the id had one, so that the next run does not copy it as
        // well.
        next = i < old_count && from.ids[i] == id ? i + 1 : i;
        if (auto it = now.find(id); it != now.end()) {
            out.ids.push_back(id);
            out.starts.push_back(at);
            at = static_cast<std::size_t>(put_entry(base + at, id, it->second) - base);
        }
    }
    copy_run(next, old_count);
}

Status seal_encoded_index(const WalletKey& key, std::uint64_t save_counter, EncodedIndex& encoded) {
    // Has to precede the seal, or the file would carry the counter of an earlier save.
    set_u64(encoded.plaintext.data(), save_counter);
    encoded.sealed.resize(kMagic.size() + kSealOverhead + encoded.plaintext.size());
    return seal_plaintext_into(key, encoded.plaintext, encoded.sealed);
}

Result<Bytes> seal_index(const WalletKey& key, std::uint64_t save_counter, const VaultIndex& entries) {
    // The plaintext is written where its ciphertext goes in the file and sealed in place, so the
    // index is neither copied nor held twice.
    std::size_t size = index_plaintext_size(entries);
    Bytes file(kMagic.size() + kSealOverhead + size);
    // Leaves room for the magic and the 24 bytes ahead of the ciphertext, so the plaintext starts
    // at offset 29.
    auto plain = std::span(file).subspan(kMagic.size() + 24, size);
    encode_index_into(save_counter, entries, plain.data());
    auto sealed = seal_plaintext_into(key, plain, file);
    if (!sealed) {
        // After a failed seal the buffer can still hold item names in the clear, so it is wiped
        // before it is freed.
        sodium_memzero(file.data(), file.size());
        return fail(sealed.error());
    }
    return file;
}

Result<IndexContents> open_index(const WalletKey& key, ByteView file) {
    ByteReader in(file);
    ORVA_TRY(in.expect(kMagic));
    Key32 opening = index_key(key);
    auto plain = ORVA_TRY(open_sealed(opening, in.rest(), as_bytes(kMagic)));
    return decode_index_plaintext(plain);
}

}  // namespace orva::core
