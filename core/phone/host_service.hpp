// The Dozid-Uv service: the phone's side run inside the browser process. It owns one open Wallet,
// serves at most one computer from the in-process pipe and one from the network at a time, each
// on its own connection thread, applies the owner's revocations, and stops cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/errors.hpp"
#include "phone/host_connection.hpp"
#include "phone/host_context.hpp"
#include "base/ip_address.hpp"
#include "link/link.hpp"
#include "reach/relay_meetings.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// Where the service listens, if anywhere, and whether it serves only this machine.
struct ListenOption {
    std::optional<std::pair<IpAddress, std::uint16_t>> address;
    bool loopback_only = true;
};

/// The Wallet the service serves: an open in-memory Vault, or the path of a Wallet folder.
using WalletSource = std::variant<Vault, std::filesystem::path>;

/// The running service. Dropping the last holder stops it.
struct CarryOnServiceState {
    Sender<ApprovalReply> approvals;
    Sender<PublicKey32> revoked;
    Sender<Transport> local_pipe;
    Sender<std::optional<Socket>> listener_swap;
    Sender<ComputerConnection> joins;
    std::shared_ptr<ServiceShared> shared;
    std::shared_ptr<std::atomic<std::uint16_t>> port;
    std::shared_ptr<HostContext> context;
    PublicKey32 phone_key{};
    std::shared_ptr<RelayHomeCell> relay_home = std::make_shared<RelayHomeCell>();
    std::mutex thread_mutex;
    std::thread thread;

    CarryOnServiceState() = default;
    CarryOnServiceState(const CarryOnServiceState&) = delete;
    CarryOnServiceState& operator=(const CarryOnServiceState&) = delete;
    ~CarryOnServiceState();
};

using CarryOnService = std::shared_ptr<CarryOnServiceState>;

/// Opens the Wallet (refusing an older copy than its rollback record knows), counts a session
/// left open by the previous run as interrupted, binds the listener, and starts the service thread.
/// `files` holds a Wallet given by its path and the rollback record beside it.
///
/// The service has no error ring of its own: a failure that ends nothing but must not pass
/// unseen (the interrupted count, a visit's end record, the rollback record after a visit) is
/// posted as a "problem" phone event (`problem_event`).
Result<CarryOnService> start_carry_on_service(WalletSource source, const WalletKey& key, LinkIdentity identity,
                                              const ListenOption& listen, const HostTimers& timers = {},
                                              FileOps& files = posix_file_ops());

/// Stops the service: the relay home is turned off, a waiting approval is denied, the network
/// session is told to end, and the call returns once the service thread and its connection
/// threads have ended.
void stop_carry_on_service(CarryOnServiceState& service);

/// The listening port, 0 when not listening.
std::uint16_t service_port(const CarryOnServiceState& service);

/// Listens on a new address, or stops listening without one; gives the new port.
Result<std::uint16_t> relisten(CarryOnServiceState& service,
                               std::optional<std::pair<IpAddress, std::uint16_t>> address);

/// The owner's answer to the approval request with this number.
void answer_approval(CarryOnServiceState& service, ApprovalReply reply);

/// The owner's answer to the step-up question with this phone-side id; true when the asking
/// session was still there to receive it (false for an id never asked or already answered).
bool answer_stepup_request(CarryOnServiceState& service, std::uint32_t id, bool allow);

/// The owner's choice for the passkey question with this phone-side id (-1 refuses); true when
/// the asking session was still there to receive it.
bool answer_passkey_request(CarryOnServiceState& service, std::uint32_t id, std::int32_t account);

/// Ends the current network session politely (Bye 4, the link closed shortly after); true when
/// there was one.
bool end_computer_session(CarryOnServiceState& service);

/// Cuts the current network link at once; true when there was one.
bool drop_computer_link(CarryOnServiceState& service);

/// Forgets the trusted computer listed under this fingerprint, ending its session if it is the
/// one connected; true when one was listed.
bool revoke_trusted_computer(CarryOnServiceState& service, std::string_view fingerprint);

/// The oldest phone event, or none.
std::optional<std::string> pop_phone_event(CarryOnServiceState& service);

}  // namespace orva::core
