#include "wallet/vault_index.hpp"

#include <cstring>

#include "crypto/keys.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORVX1";
constexpr std::string_view kIndexLabel = "orva/vault-index/v1";
constexpr std::size_t kMinEntrySize = 23;

Key32 index_key(const WalletKey& key) { return hkdf_sha256_32(key.view(), std::nullopt, as_bytes(kIndexLabel)); }

std::size_t index_plaintext_size(const VaultIndex& entries) {
    std::size_t total = 12;
    for (const auto& [id, entry] : entries) total += kMinEntrySize + entry.name.size();
    return total;
}

void encode_index_into(std::uint64_t save_counter, const VaultIndex& entries, std::uint8_t* out) {
    // Straight into a buffer of the right size: a Wallet of 100,000 items has a 4 MB index, and
    // this runs at every save.
    set_u64(out, save_counter);
    set_u32(out + 8, static_cast<std::uint32_t>(entries.size()));
    out += 12;
    for (const auto& [id, entry] : entries) {
        set_u32(out, id);
        out[4] = entry.item_class;
        set_u64(out + 5, entry.generation);
        set_u64(out + 13, entry.size);
        set_u16(out + 21, static_cast<std::uint16_t>(entry.name.size()));
        if (!entry.name.empty()) std::memcpy(out + kMinEntrySize, entry.name.data(), entry.name.size());
        out += kMinEntrySize + entry.name.size();
    }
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
    if (count > kMaxVaultItems) return fail(CoreError::format());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto id = ORVA_TRY(in.u32());
        IndexEntry entry;
        entry.item_class = ORVA_TRY(in.u8());
        entry.generation = ORVA_TRY(in.u64());
        entry.size = ORVA_TRY(in.u64());
        entry.name.assign(ORVA_TRY(in.text16(UINT16_MAX)));
        if (entry.size > kMaxItemSize) return fail(CoreError::format());
        if (!contents.entries.emplace(id, std::move(entry)).second) return fail(CoreError::format());
    }
    if (!in.at_end()) return fail(CoreError::format());
    return contents;
}

Result<Bytes> seal_index(const WalletKey& key, std::uint64_t save_counter, const VaultIndex& entries) {
    // The plaintext is written where its ciphertext goes in the file and sealed in place, so the
    // index is neither copied nor held twice.
    std::size_t size = index_plaintext_size(entries);
    Bytes file(kMagic.size() + kSealOverhead + size);
    std::memcpy(file.data(), kMagic.data(), kMagic.size());
    auto box = std::span(file).subspan(kMagic.size());
    auto plain = box.subspan(24, size);
    encode_index_into(save_counter, entries, plain.data());
    Key32 sealing = index_key(key);
    auto sealed = seal_into(sealing, plain, as_bytes(kMagic), box);
    if (!sealed) {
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
