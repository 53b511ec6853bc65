// Strict base32: any text either is refused or decodes to bytes that encode back to exactly it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = orva::core::base32_decode(text);
    if (decoded && orva::core::base32_encode(*decoded) != text) std::abort();
    return 0;
}
