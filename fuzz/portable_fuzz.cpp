// The Portable header and the phone's key record. A parsed header must encode back to the same
// bytes.
#include <cstdlib>

#include "wallet/portable.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    if (auto header = parse_portable_header(bytes)) {
        auto again = encode_portable_header(*header);
        if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
    }
    (void)read_portable_phone_record("00112233445566778899aabbccddeeff", bytes);
    return 0;
}
