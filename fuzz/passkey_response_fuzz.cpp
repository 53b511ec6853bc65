// Decodes arbitrary bytes as ORWB1 responses; a decoded response must encode back to the same bytes.
#include <cstdlib>

#include "link/passkey_records.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto response = decode_passkey_response(ByteView(data, size));
    if (!response) return 0;
    auto encoded = encode_passkey_response(*response);
    if (!encoded || *encoded != Bytes(data, data + size)) std::abort();
    return 0;
}
