/*
 * Builds, checks and stores a 45-byte record that ties a save counter to one Wallet key. Encoding
 * and decoding both go through rollback_tag, so the tag is always computed over the same head of
 * magic and counter. Writing first reads the stored record, which lets an equal or higher counter
 * stay in place.
 */
#include "wallet/rollback.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/file_ops.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORGC1";
constexpr std::string_view kTagLabel = "orva/vault-counter/v1";

/// "ORGC1" and the big-endian counter: the record's head and what its tag covers.
Bytes record_head(std::uint64_t counter) {
    Bytes head;
    put_text(head, kMagic);
    put_u64(head, counter);
    return head;
}

}  // namespace

std::filesystem::path rollback_record_path(const std::filesystem::path& wallet_path) {
    auto path = wallet_path;
    path.replace_extension("ctr");
    return path;
}

std::array<std::uint8_t, 32> rollback_tag(const Key32& wallet_key, std::uint64_t counter) {
    // The label gives the tag its own key, so the Wallet key is never used directly for the HMAC.
    Key32 tag_key = hkdf_sha256_32(wallet_key.view(), std::nullopt, as_bytes(kTagLabel));
    return hmac_sha256(tag_key.view(), record_head(counter));
}

std::array<std::uint8_t, kRollbackRecordSize> encode_rollback_record(const Key32& wallet_key, std::uint64_t counter) {
    Bytes record = record_head(counter);
    put_bytes(record, rollback_tag(wallet_key, counter));
    std::array<std::uint8_t, kRollbackRecordSize> out{};
    // The copy relies on the record being at least as long as `out`: 5 bytes of magic, 8 of
    // counter and 32 of tag make 45.
    std::memcpy(out.data(), record.data(), out.size());
    return out;
}

Result<std::uint64_t> decode_rollback_record(ByteView bytes, const Key32& wallet_key) {
    constexpr auto damaged = CoreError::rejected("the Wallet's rollback record is damaged");
    ByteReader in(bytes);
    if (bytes.size() != kRollbackRecordSize || !in.expect(kMagic)) return fail(damaged);
    std::uint64_t counter = ORVA_TRY(in.u64());
    auto stored_tag = ORVA_TRY(in.view(32));
    auto tag = rollback_tag(wallet_key, counter);
    // Compares in constant time, so the duration does not show how many bytes agreed.
    if (sodium_memcmp(tag.data(), stored_tag.data(), tag.size()) != 0)
        return fail(CoreError::rejected("the Wallet's rollback record does not belong to this Wallet"));
    return counter;
}

Result<std::optional<std::uint64_t>> read_rollback_record(const std::filesystem::path& path, const Key32& wallet_key,
                                                          FileOps& ops) {
    auto bytes = ORVA_TRY(ops.read_file(path));
    // A missing file is a success with no counter, distinct from a failed read.
    if (!bytes) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(ORVA_TRY(decode_rollback_record(*bytes, wallet_key)));
}

Status write_rollback_record(const std::filesystem::path& path, const Key32& wallet_key, std::uint64_t counter,
                             FileOps& ops) {
    auto stored = read_rollback_record(path, wallet_key, ops);
    // With 7 stored, writing 5 or 7 succeeds without touching the file; 8 replaces it.
    if (stored && *stored && **stored >= counter) return {};
    auto bytes = encode_rollback_record(wallet_key, counter);
    return write_file_atomic(ops, path, bytes);
}

}  // namespace orva::core
