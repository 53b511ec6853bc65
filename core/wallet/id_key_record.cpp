/*
 * Writes and reads a key record: magic, 16-byte id, 32-byte key, then a tail of the caller's
 * choosing.
 */
#include "wallet/id_key_record.hpp"

#include "base/bytes.hpp"
#include "base/relay_address.hpp"

namespace orva::core {

SecretBytes encode_id_key_record(std::string_view magic, const std::array<std::uint8_t, 16>& id, const Key32& key,
                                 ByteView tail) {
    SecretBytes record;
    record.reserve(magic.size() + id.size() + key.size() + tail.size());
    put_text(record, magic);
    put_bytes(record, id);
    put_bytes(record, key.view());
    put_bytes(record, tail);
    return record;
}

std::optional<Key32> decode_id_key_record(std::string_view magic, std::string_view id_hex, ByteView record,
                                          std::size_t size) {
    auto id = parse_hex_id(id_hex);
    // The exact size accounts for the tail, which is not read here.
    if (!id || record.size() != size) return std::nullopt;
    ByteReader in(record);
    // The lambda gives ORVA_TRY a Result to return early from; a wrong magic, id or length then
    // ends as the same empty answer.
    auto key = [&]() -> Result<Key32> {
        ORVA_TRY(in.expect(magic));
        if (ORVA_TRY(in.array<16>()) != *id) return fail(CoreError::format());
        return Key32(ORVA_TRY(in.view(32)));
    }();
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace orva::core
