// Keeping the window out of screenshots and screen sharing.
#pragma once

#include <optional>
#include <string>

namespace orva::desktop {

/// Asks the system to keep the window out of screen capture, or to include it again; the error
/// text when it cannot. X11 and Wayland offer no such protection, so this always refuses.
std::optional<std::string> set_window_capture_exclusion(bool on);

}  // namespace orva::desktop
