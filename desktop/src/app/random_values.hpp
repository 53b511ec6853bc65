// The fresh random values every visit starts with: the media token and the fingerprint seed.
#pragma once

#include <cstdint>
#include <string>

namespace orva::desktop {

/// 32 lowercase hex digits from 16 of 32 fresh random bytes.
std::string new_media_token();

/// A number from the system random source (the first four of 32 random bytes, little-endian).
std::uint32_t random_u32();

}  // namespace orva::desktop
