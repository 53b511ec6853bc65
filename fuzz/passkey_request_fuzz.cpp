// Decodes arbitrary bytes as ORWA1 requests; a decoded request must encode back to the same bytes.
#include <cstdlib>

#include "link/passkey_records.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = decode_passkey_request(ByteView(data, size));
    if (!request) return 0;
    auto encoded = encode_passkey_request(*request);
    if (!encoded || *encoded != Bytes(data, data + size)) std::abort();
    return 0;
}
