// The time since the last keyboard or mouse input on an X display, from the screen-saver
// extension.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orva::desktop {

/// Seconds since the last input on the named X display, read over a connection of its own; the
/// function gives 0 when there is no X display (a Wayland window), it cannot be reached or it
/// lacks the extension.
std::function<std::uint64_t()> x11_idle_seconds(const std::optional<std::string>& display);

}  // namespace orva::desktop
