// Cleans arbitrary bytes as a WebP: what cleans is never longer than the input, its RIFF size
// is its own length less 8, and it cleans to itself.
#include <algorithm>
#include <cstdlib>

#include "base/bytes.hpp"
#include "share/webp_cleaner.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto cleaned = clean_webp(bytes);
    if (!cleaned) return 0;
    const auto& out = *cleaned;
    if (out.size() > size || out.size() < 12 || get_u32_le(out.data() + 4) != out.size() - 8) std::abort();
    auto again = clean_webp(out);
    if (!again || !std::equal(again->begin(), again->end(), out.begin(), out.end())) std::abort();
    return 0;
}
