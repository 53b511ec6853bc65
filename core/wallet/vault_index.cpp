#include "wallet/vault_index.hpp"

#include "crypto/keys.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORVX1";
constexpr std::string_view kIndexLabel = "orva/vault-index/v1";
constexpr std::size_t kMinEntrySize = 23;

Key32 index_key(const WalletKey& key) { return hkdf_sha256_32(key.view(), std::nullopt, as_bytes(kIndexLabel)); }

}  // namespace

SecretBytes encode_index_plaintext(std::uint64_t save_counter, const VaultIndex& entries) {
    SecretBytes out;
    std::size_t total = 12;
    for (const auto& [id, entry] : entries) total += kMinEntrySize + entry.name.size();
    out.reserve(total);
    put_u64(out, save_counter);
    put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [id, entry] : entries) {
        put_u32(out, id);
        out.push_back(entry.item_class);
        put_u64(out, entry.generation);
        put_u64(out, entry.size);
        put_u16(out, static_cast<std::uint16_t>(entry.name.size()));
        out.insert(out.end(), entry.name.begin(), entry.name.end());
    }
    return out;
}

Result<IndexContents> decode_index_plaintext(ByteView plain) {
    if (plain.size() < 12) return fail(CoreError::format());
    IndexContents contents;
    contents.save_counter = get_u64(plain.data());
    std::uint32_t count = get_u32(plain.data() + 8);
    if (count > kMaxVaultItems) return fail(CoreError::format());
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (plain.size() - at < kMinEntrySize) return fail(CoreError::format());
        const std::uint8_t* p = plain.data() + at;
        std::uint32_t id = get_u32(p);
        IndexEntry entry;
        entry.item_class = p[4];
        entry.generation = get_u64(p + 5);
        entry.size = get_u64(p + 13);
        std::uint16_t name_length = get_u16(p + 21);
        at += kMinEntrySize;
        if (plain.size() - at < name_length) return fail(CoreError::format());
        entry.name.assign(as_text(plain.subspan(at, name_length)));
        at += name_length;
        if (!is_valid_utf8(entry.name) || entry.size > kMaxItemSize) return fail(CoreError::format());
        if (!contents.entries.emplace(id, std::move(entry)).second) return fail(CoreError::format());
    }
    if (at != plain.size()) return fail(CoreError::format());
    return contents;
}

Result<Bytes> seal_index(const WalletKey& key, std::uint64_t save_counter, const VaultIndex& entries) {
    auto plain = encode_index_plaintext(save_counter, entries);
    Key32 sealing = index_key(key);
    auto box = ORVA_TRY(seal(sealing, plain, as_bytes(kMagic)));
    Bytes file = to_bytes(kMagic);
    file.insert(file.end(), box.begin(), box.end());
    return file;
}

Result<IndexContents> open_index(const WalletKey& key, ByteView file) {
    if (file.size() < kMagic.size() || as_text(file.first(kMagic.size())) != kMagic) return fail(CoreError::format());
    Key32 opening = index_key(key);
    auto plain = ORVA_TRY(open_sealed(opening, file.subspan(kMagic.size()), as_bytes(kMagic)));
    return decode_index_plaintext(plain);
}

}  // namespace orva::core
