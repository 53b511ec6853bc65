// Feeds arbitrary bytes to the statistics reader; a record it accepts must be written back byte
// for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "phone/phone_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stats = orva::core::parse_stats(orva::core::ByteView(data, size));
    if (!stats) return 0;
    auto bytes = orva::core::encode_stats(*stats);
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
    return 0;
}
