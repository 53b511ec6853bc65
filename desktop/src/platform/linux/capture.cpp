#include "platform/linux/capture.hpp"

namespace orva::desktop {

std::optional<std::string> set_window_capture_exclusion(bool on) {
    if (!on) return std::nullopt;  // nothing was ever excluded, so including it again is a no-op
    return "this desktop cannot keep a window out of screen capture";
}

}  // namespace orva::desktop
