// The single entry of the UI page's commands: the source rule, the lookup and each command's row.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

/// Obeys one message of the UI page: "<source>\0<command>" and its argument. The first message
/// accepted must be "ready" and fixes the source; messages from any other source are dropped.
void dispatch_ui_message(AppState& state, const std::string& text, const std::string& argument, LoopControl& control);

/// The page view's back script: it answers "home" when there is nowhere to go back to.
inline constexpr std::string_view kBackScript =
    "(function(){if(history.length>1){history.back();return'back'}return'home'})()";

}  // namespace orva::desktop
