#include "wallet/rollback.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/file_ops.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORGC1";
constexpr std::string_view kTagLabel = "orva/vault-counter/v1";

}  // namespace

std::filesystem::path rollback_record_path(const std::filesystem::path& wallet_path) {
    auto path = wallet_path;
    path.replace_extension("ctr");
    return path;
}

std::array<std::uint8_t, 32> rollback_tag(const Key32& wallet_key, std::uint64_t counter) {
    Key32 tag_key = hkdf_sha256_32(wallet_key.view(), std::nullopt, as_bytes(kTagLabel));
    Bytes message = to_bytes(kMagic);
    put_u64(message, counter);
    return hmac_sha256(tag_key.view(), message);
}

std::array<std::uint8_t, kRollbackRecordSize> encode_rollback_record(const Key32& wallet_key, std::uint64_t counter) {
    std::array<std::uint8_t, kRollbackRecordSize> out{};
    Bytes head = to_bytes(kMagic);
    put_u64(head, counter);
    std::memcpy(out.data(), head.data(), head.size());
    auto tag = rollback_tag(wallet_key, counter);
    std::memcpy(out.data() + head.size(), tag.data(), tag.size());
    return out;
}

Result<std::uint64_t> decode_rollback_record(ByteView bytes, const Key32& wallet_key) {
    if (bytes.size() != kRollbackRecordSize || as_text(bytes.first(5)) != kMagic)
        return fail(CoreError::rejected("the Wallet's rollback record is damaged"));
    std::uint64_t counter = get_u64(bytes.data() + 5);
    auto tag = rollback_tag(wallet_key, counter);
    if (sodium_memcmp(tag.data(), bytes.data() + 13, tag.size()) != 0)
        return fail(CoreError::rejected("the Wallet's rollback record does not belong to this Wallet"));
    return counter;
}

Result<std::optional<std::uint64_t>> read_rollback_record(const std::filesystem::path& path, const Key32& wallet_key,
                                                          FileOps& ops) {
    auto bytes = ORVA_TRY(ops.read_file(path));
    if (!bytes) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(ORVA_TRY(decode_rollback_record(*bytes, wallet_key)));
}

Status write_rollback_record(const std::filesystem::path& path, const Key32& wallet_key, std::uint64_t counter,
                             FileOps& ops) {
    auto stored = read_rollback_record(path, wallet_key, ops);
    if (stored && *stored && **stored >= counter) return {};
    auto bytes = encode_rollback_record(wallet_key, counter);
    return write_file_atomic(ops, path, bytes);
}

}  // namespace orva::core
