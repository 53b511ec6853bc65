#include "crypto/passphrase_hash.hpp"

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

}  // namespace orva::core
