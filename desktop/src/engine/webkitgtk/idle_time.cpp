/*
 * Tests once whether GTK's default display is X11 with the screen-saver extension, and returns a
 * function that then asks that extension for the idle time on each call.
 */
#include "engine/webkitgtk/idle_time.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace orva::desktop {

std::function<std::uint64_t()> x11_idle_seconds() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return [] { return std::uint64_t{0}; };
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(x, &event_base, &error_base)) return [] { return std::uint64_t{0}; };
    return [x]() -> std::uint64_t {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return 0;
        std::uint64_t seconds = 0;
        // The extension counts in milliseconds, so 2500 gives 2; a failed query leaves 0.
        if (XScreenSaverQueryInfo(x, DefaultRootWindow(x), info)) seconds = info->idle / 1000;
        XFree(info);
        return seconds;
    };
#else
    return [] { return std::uint64_t{0}; };
#endif
}

}  // namespace orva::desktop
