// The Dozid-Uv service at the owner's relay: its relay home, restarted by the owner's "sim-home"
// and turned off when the service stops, and the join of a connection code the owner scanned or
// typed. Both hand their meetings to the service thread over its join channel.
#pragma once

#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "phone/host_service.hpp"

namespace orva::core {

/// Retires the service's home and cuts what it met; with a valid relay address, starts a new
/// home there. No address, or an invalid one, leaves the home off.
void restart_relay_home(CarryOnServiceState& service, std::optional<std::string_view> relay_address);

/// The phone's acceptance of a connection code (see `accept_connection_code` in link/codes.hpp)
/// with the service's relay as `own_server`: an accepted code starts the join, which goes to the
/// code's relay and hands the meeting to the service with the computer key the code names.
Status accept_connection_code(CarryOnServiceState& service, std::string_view code_text, std::string_view own_server);

}  // namespace orva::core
