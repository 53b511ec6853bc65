// Decodes arbitrary frames as session messages; whatever decodes must encode back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "link/messages.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView frame(data, size);
    auto message = decode_message(frame);
    if (!message) return 0;
    auto encoded = encode_message(*message);
    if (!encoded || encoded->size() != size || std::memcmp(encoded->data(), data, size) != 0) std::abort();
    return 0;
}
