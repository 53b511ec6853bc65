// Whether the Wallet that is open came from the owner's own phone and can be copied from or
// stored into: the commands that do either ask this first.
#pragma once

namespace orva::desktop {

struct AppState;

/// A live session that is not a guest's and not a Portable drive's, with every class arrived.
bool wallet_from_phone(const AppState& state);

}  // namespace orva::desktop
