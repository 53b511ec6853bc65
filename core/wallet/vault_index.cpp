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
        put_u8(out, entry.item_class);
        put_u64(out, entry.generation);
        put_u64(out, entry.size);
        put_bytes16(out, as_bytes(entry.name));
    }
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
    auto plain = encode_index_plaintext(save_counter, entries);
    Key32 sealing = index_key(key);
    // The box straight after the magic, in the one buffer that becomes the file.
    Bytes file(kMagic.size() + kSealOverhead + plain.size());
    std::memcpy(file.data(), kMagic.data(), kMagic.size());
    ORVA_TRY(seal_into(sealing, plain, as_bytes(kMagic), std::span(file).subspan(kMagic.size())));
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
