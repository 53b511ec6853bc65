// The guard's commands of the UI page: the owner's answer to a refused permission request, the
// removal of a live grant, and the certificate notice read.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

/// The site of the prompt gets its kind for an hour and the page reloads; nothing without a prompt.
void command_perm_allow(AppState& state, const std::string& argument, LoopControl& control);
void command_perm_deny(AppState& state, const std::string& argument, LoopControl& control);
/// "site|kind": that grant ends now; an argument that does not parse is ignored.
void command_perm_remove(AppState& state, const std::string& argument, LoopControl& control);
void command_cert_ok(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
