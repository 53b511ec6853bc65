#include "wallet/id_key_record.hpp"

#include <cstring>

#include "base/relay_address.hpp"

namespace orva::core {

SecretBytes encode_id_key_record(std::string_view magic, const std::array<std::uint8_t, 16>& id, const Key32& key,
                                 ByteView tail) {
    SecretBytes record;
    record.reserve(magic.size() + id.size() + key.size() + tail.size());
    record.insert(record.end(), magic.begin(), magic.end());
    record.insert(record.end(), id.begin(), id.end());
    record.insert(record.end(), key.data(), key.data() + key.size());
    record.insert(record.end(), tail.begin(), tail.end());
    return record;
}

std::optional<Key32> decode_id_key_record(std::string_view magic, std::string_view id_hex, ByteView record,
                                          std::size_t size) {
    auto id = parse_hex_id(id_hex);
    const std::size_t key_at = magic.size() + 16;
    if (!id || record.size() != size || size < key_at + 32 || as_text(record.first(magic.size())) != magic)
        return std::nullopt;
    if (std::memcmp(record.data() + magic.size(), id->data(), id->size()) != 0) return std::nullopt;
    return Key32(record.subspan(key_at, 32));
}

}  // namespace orva::core
