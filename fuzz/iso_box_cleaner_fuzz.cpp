// Cleans arbitrary bytes as an ISO base media file: what cleans has the input's length, and every
// byte that changed is zero or part of a "free" box type.
#include <cstdlib>

#include "share/iso_box_cleaner.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto cleaned = clean_iso_bmff(bytes);
    if (!cleaned) return 0;
    const auto& out = *cleaned;
    if (out.size() != size) std::abort();
    for (std::size_t i = 0; i < size; ++i) {
        if (out[i] != bytes[i] && out[i] != 0 && out[i] != 'f' && out[i] != 'r' && out[i] != 'e') std::abort();
    }
    return 0;
}
