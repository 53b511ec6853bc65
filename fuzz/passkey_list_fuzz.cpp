// Feeds arbitrary bytes to the stored-passkey list reader; whatever it accepts must encode back
// to the same bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "phone/passkeys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::core::ByteView input(data, size);
    auto list = orva::core::decode_passkey_list(input);
    if (!list) return 0;
    auto again = orva::core::encode_passkey_list(*list);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
    return 0;
}
