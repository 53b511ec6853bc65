/*
 * Reads owned bytes through the cursor's bounds check, then copies them.
 */
#include "base/byte_cursor.hpp"

namespace orva::core {

Result<SecretBytes> take_bytes(ByteCursor& cursor, std::size_t n) {
    auto bytes = ORVA_TRY(cursor.view(n));
    return to_secret(bytes);
}

}  // namespace orva::core
