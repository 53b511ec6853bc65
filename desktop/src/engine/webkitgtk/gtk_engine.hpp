// The WebKitGTK 4.1 engine: a GTK 3 window holding two WebKitWebViews, each with its own web
// context, data manager and user content manager.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/web_view.hpp"

namespace orva::desktop {

/// What the window reports.
struct WindowHandlers {
    std::function<void()> on_resize;
    std::function<void()> on_close_request;
};

/// Initialises GTK when it is not yet and opens the window "Orva" (1240 x 820 logical pixels, at
/// least 720 x 480) with the program's icons, each a PNG picture. The error says why there is no
/// window, "no display to open a window on" when GTK finds no display.
EngineResult<std::unique_ptr<Engine>> open_gtk_engine(WindowHandlers handlers,
                                                      std::vector<std::string_view> icons = {});

}  // namespace orva::desktop
