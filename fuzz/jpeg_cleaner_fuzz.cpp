// Cleans arbitrary bytes as a JPEG and reads them as the TIFF of an Exif segment: what cleans
// starts and ends as a JPEG, grows by at most the orientation segment, and cleans to itself.
#include <algorithm>
#include <cstdlib>

#include "share/jpeg_cleaner.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto orientation = jpeg_exif_orientation(bytes);
    if (orientation && (*orientation < 1 || *orientation > 8)) std::abort();
    auto cleaned = clean_jpeg(bytes);
    if (!cleaned) return 0;
    const auto& out = *cleaned;
    if (out.size() < 6 || out.size() > size + 36) std::abort();
    if (out[0] != 0xFF || out[1] != 0xD8 || out[out.size() - 2] != 0xFF || out[out.size() - 1] != 0xD9) std::abort();
    auto again = clean_jpeg(out);
    if (!again || !std::equal(again->begin(), again->end(), out.begin(), out.end())) std::abort();
    return 0;
}
