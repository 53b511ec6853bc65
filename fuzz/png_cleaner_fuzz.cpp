// Cleans arbitrary bytes as a PNG: what cleans is never longer than the input, keeps the
// signature and IHDR, and cleans to itself.
#include <algorithm>
#include <cstdlib>

#include "share/png_cleaner.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto cleaned = clean_png(bytes);
    if (!cleaned) return 0;
    const auto& out = *cleaned;
    if (out.size() > size || out.size() < 8 + 12 + 12) std::abort();
    std::size_t header = 8 + 12 + ((std::size_t{out[8]} << 24) | (out[9] << 16) | (out[10] << 8) | out[11]);
    if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header), bytes.begin())) std::abort();
    auto again = clean_png(out);
    if (!again || !std::equal(again->begin(), again->end(), out.begin(), out.end())) std::abort();
    return 0;
}
