/*
 * Checks the session flags that decide whether Wallet items may be copied or stored.
 */
#include "visit/wallet_from_phone.hpp"

#include "app/state.hpp"

namespace orva::desktop {

bool wallet_from_phone(const AppState& state) {
    return state.has_session() && state.visit.link_state == LinkState::Live && state.visit.wallet_ready &&
           !state.visit.guest_until && !state.visit.portable;
}

}  // namespace orva::desktop
