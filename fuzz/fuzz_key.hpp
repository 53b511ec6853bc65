// The fixed Wallet key every fuzz target and its seeds use, so that seeds get past the tags.
#pragma once

#include "base/secret.hpp"

namespace orva::fuzz {

inline core::Key32 fuzz_key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x11);
    return core::Key32(bytes);
}

}  // namespace orva::fuzz
