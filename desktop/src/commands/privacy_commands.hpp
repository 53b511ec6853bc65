// The privacy commands of the UI page: the Rivu panel's switches (trackers, cookie banners,
// fingerprinting) and the relay route through the owner's two hops.
#pragma once

#include <string>

#include "app/state.hpp"

namespace orva::desktop {

void command_trackers(AppState& state, const std::string& argument, LoopControl& control);
void command_banners(AppState& state, const std::string& argument, LoopControl& control);
void command_fingerprint(AppState& state, const std::string& argument, LoopControl& control);

/// "0" or "1" switches the stored hops off or on; "hop 1|token 1|hop 2|token 2|on" replaces them.
/// The route is applied at once, then written to the Wallet when it can be.
void command_relay_tier(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
