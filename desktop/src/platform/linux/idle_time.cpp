/*
 * Opens one X connection up front and returns a closure that asks the screen-saver extension for
 * the idle time over it; failures handled here read as 0 seconds.
 */
#include "platform/linux/idle_time.hpp"

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace orva::desktop {

std::function<std::uint64_t()> x11_idle_seconds(const std::optional<std::string>& display) {
    auto unknown = [] { return std::uint64_t{0}; };
    if (!display) return unknown;
    Display* x = XOpenDisplay(display->c_str());
    if (!x) return unknown;
    // std::function needs a copyable closure, hence shared ownership: the display closes with the
    // last copy, or on return when the extension is missing.
    std::shared_ptr<Display> connection(x, [](Display* d) { XCloseDisplay(d); });
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(x, &event_base, &error_base)) return unknown;
    return [connection]() -> std::uint64_t {
        Display* x = connection.get();
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return 0;
        std::uint64_t seconds = 0;
        // The extension counts milliseconds, so 59,999 gives 59.
        if (XScreenSaverQueryInfo(x, DefaultRootWindow(x), info)) seconds = info->idle / 1000;
        XFree(info);
        return seconds;
    };
}

}  // namespace orva::desktop
