// Feeds arbitrary bytes to the host state reader; whatever it accepts must survive being written
// and read again unchanged, and a current-version record must be written back byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "phone/host_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = orva::core::decode_host_state(orva::core::ByteView(data, size));
    if (!state) return 0;
    auto bytes = orva::core::encode_host_state(*state);
    if (!bytes) std::abort();
    auto again = orva::core::decode_host_state(*bytes);
    if (!again || !(*again == *state)) std::abort();
    if (data[0] == 3 && (bytes->size() != size || !std::equal(bytes->begin(), bytes->end(), data))) std::abort();
    return 0;
}
