// One computer's visit on a Dozid-Uv connection thread: the secure link as responder, the check
// of a computer met through a scanned code, the session, and the phone's bookkeeping afterwards
// (alerts, statistics, history, the Wallet save, the trusted list, the rollback record and the
// "ended" event).
#pragma once

#include <chrono>

#include "phone/host_context.hpp"
#include "crypto/keys.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// What a connection thread serves: a pipe end of the in-process computer, a socket met at the
/// relay (with the key a scanned code named, when `check_key` is set), or an accepted socket.
struct ComputerConnection {
    enum class Kind : std::uint8_t { Local, Joined, Accepted };
    Kind kind = Kind::Local;
    Transport transport;
    bool check_key = false;
    PublicKey32 expected_key{};
};

/// Serves the visit to its end; failures end the visit and are told through phone events.
void serve_connection(HostContext& context, ServiceShared& shared, ComputerConnection connection);

/// Shuts the stream down and closes it after `delay`, so the session's Bye can go out first.
void delayed_close(Transport transport, std::chrono::milliseconds delay);

/// Reads the trusted computers again from the host state, keeps them as the list the phone's
/// screen shows, and posts the "trusted" event.
void send_trusted_list(HostContext& context, ServiceShared& shared);

}  // namespace orva::core
