// Any text either is not a protected-file code or decodes to a key whose own code decodes back
// to the same key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share/protected_code.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto key = decode_protected_code(input);
    if (!key) return 0;
    const ProtectedCode code = encode_protected_code(*key);
    if (code.size() != 64) std::abort();
    auto back = decode_protected_code(code.view());
    if (!back || !(*back == *key)) std::abort();
    return 0;
}
