// The WebKitGTK 4.1 engine: a GTK 3 window holding two WebKitWebViews, each with its own web
// context, data manager and user content manager.
#pragma once

#include <functional>
#include <memory>

#include "engine/web_view.hpp"

namespace orva::desktop {

/// What the window reports to the shell.
struct WindowHandlers {
    std::function<void()> on_resize;
    std::function<void()> on_close_request;
};

/// Opens the window "Orva" (1240 x 820 logical pixels, at least 720 x 480, program icons at 16
/// and 32 pixels). GTK must already be initialised.
EngineResult<std::unique_ptr<Engine>> open_gtk_engine(WindowHandlers handlers);

}  // namespace orva::desktop
