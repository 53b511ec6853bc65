// The time since the last keyboard or mouse input on the X display, from the screen-saver
// extension.
#pragma once

#include <cstdint>
#include <functional>

namespace orva::desktop {

/// Seconds since the last input on GTK's default X display; the function gives 0 when the
/// display is not X11 or the extension is missing.
std::function<std::uint64_t()> x11_idle_seconds();

}  // namespace orva::desktop
