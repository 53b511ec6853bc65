// The wall clock as Unix seconds, for the records that keep dates.
#pragma once

#include <cstdint>

namespace orva::desktop {

/// Seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now();

}  // namespace orva::desktop
