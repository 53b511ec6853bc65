#include "passphrase_hash.hpp"

#include <argon2.h>

namespace orva::core {

// argon2id_hash_raw hashes with the library's current version, which must be 0x13.
static_assert(ARGON2_VERSION_NUMBER == ARGON2_VERSION_13);

Result<Key32> argon2id_hash_32(ByteView passphrase, const Salt16& salt) {
    Key32 out;
    int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, passphrase.data(), passphrase.size(),
                               salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return fail(CoreError::crypto());
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_hex_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < 32; ++i) {
        char c = text[i];
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] * 16 + v);
    }
    return id;
}

}  // namespace orva::core
