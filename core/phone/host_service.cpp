/*
 * Starts, runs and stops the phone's service. The service thread loops over queued revocations,
 * listener swaps, the local pipe, joined connections and the listener, and starts a thread running
 * serve_connection for a connection it takes on. Owner commands reach that loop through channels,
 * and reach a running session through the control slot or by shutting the handle in its link slot.
 * At the start the Wallet is opened and checked before a port is bound or a thread runs. Stopping
 * sets a flag, shuts the links and joins the service thread, which first joins its connection
 * threads.
 */
#include "phone/host_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <list>

#include "base/threads.hpp"
#include "phone/phone_items.hpp"
#include "phone/service_relay.hpp"
#include "wallet/migration.hpp"
#include "wallet/rollback.hpp"

namespace orva::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleSleep = 50ms;
constexpr int kStopPasses = 200;
/// Network connections served at once: one in its session, the rest in their handshakes or
/// waiting for their turn. Beyond that, new computers wait in the listener's backlog.
constexpr int kMaxNetworkConnections = 8;

struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct ServiceThreadInput {
    Receiver<PublicKey32> revoked;
    Receiver<Transport> local_pipe;
    Receiver<std::optional<Socket>> listener_swap;
    Receiver<ComputerConnection> joins;
    std::shared_ptr<HostContext> context;
    std::shared_ptr<ServiceShared> shared;
    std::optional<Socket> listener;
    bool loopback_only = true;
};

// Gives back the port really bound: asking for port 0 makes the system choose one, and getsockname
// then reads which.
Result<std::pair<Socket, std::uint16_t>> bind_listener(const std::pair<IpAddress, std::uint16_t>& address) {
    Socket socket(::socket(address.first.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return fail(CoreError::io(errno));
    int on = 1;
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = make_socket_address(address.first, address.second, storage);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(socket.fd(), SOMAXCONN) != 0) {
        return fail(CoreError::io(errno));
    }
    // The service thread polls this listener in its loop, and a blocking accept would hold up
    // revocations, swaps and the stop.
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(CoreError::io(errno));
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        return fail(CoreError::io(errno));
    }
    auto bound_address = from_socket_address(bound);
    if (!bound_address) return fail(CoreError::io(EAFNOSUPPORT));
    return std::pair{std::move(socket), bound_address->second};
}

bool is_loopback_peer(const sockaddr_storage& peer) {
    auto address = from_socket_address(peer);
    if (!address) return false;
    const IpAddress& ip = address->first;
    if (!ip.is_v6) return ip.bytes[0] == 127;
    for (int i = 0; i < 15; ++i) {
        if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
}

/// One waiting connection from the listener, if any: a kept socket, or none after a refusal.
std::optional<std::optional<Socket>> accept_one(const Socket& listener, bool loopback_only) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    // The outer empty value means nothing was accepted, so the caller may sleep. An inner empty
    // one means a connection was taken and refused, so the caller looks for the next at once.
    if (fd < 0) return std::nullopt;
    Socket socket(fd);
    if (loopback_only && !is_loopback_peer(peer)) return std::optional<Socket>();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::optional<Socket>();
    return std::optional<Socket>(std::move(socket));
}

/// Serves the connection on a thread of its own; without one the connection is dropped (its
/// computer sees the link end) and the problem reported.
void spawn_connection(std::list<ConnectionThread>& threads, const std::shared_ptr<HostContext>& context,
                      const std::shared_ptr<ServiceShared>& shared, const std::shared_ptr<std::atomic<int>>& serving,
                      ComputerConnection connection) {
    serving->fetch_add(1);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The shared pointers captured by value keep the context, the service side and the counters
    // alive as long as the thread needs them. The finished flag is set last, so joining a thread
    // that shows it takes only a moment.
    auto thread = start_thread([context, shared, serving, finished, connection = std::move(connection)]() mutable {
        serve_connection(*context, *shared, std::move(connection));
        serving->fetch_sub(1);
        finished->store(true);
    });
    if (!thread) {
        serving->fetch_sub(1);
        shared->events.push(problem_event("a computer's connection could not be served", thread.error()));
        return;
    }
    threads.push_back({std::move(*thread), std::move(finished)});
}

void reap_finished(std::list<ConnectionThread>& threads) {
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

// Drains the queue first, so that several revocations cost one pass over the Wallet. The trusted
// list is sent after the lock ends because send_trusted_list locks wallet_mutex itself, and one
// thread must not lock a std::mutex twice.
void apply_revocations(ServiceThreadInput& input) {
    std::vector<PublicKey32> keys;
    while (auto key = input.revoked.try_recv()) keys.push_back(*key);
    if (keys.empty()) return;
    bool removed = false;
    {
        std::lock_guard lock(input.context->wallet_mutex);
        auto result = remove_revoked_computers(input.context->wallet, input.context->key, keys);
        removed = result && *result;
    }
    if (removed) send_trusted_list(*input.context, *input.shared);
}

// Each handle is taken out under its own mutex and shut down after both are released. An emptied
// slot can be filled again, which is why the stop loop calls this in every pass.
void shut_slots(ServiceShared& shared) {
    std::optional<Transport> local;
    std::optional<std::pair<Transport, PublicKey32>> network;
    {
        std::lock_guard lock(shared.local_mutex);
        local = std::exchange(shared.local_slot, std::nullopt);
    }
    {
        std::lock_guard lock(shared.network_mutex);
        network = std::exchange(shared.network_slot, std::nullopt);
    }
    if (local) transport_shutdown(*local);
    if (network) transport_shutdown(network->first);
}

/// Ends every connection that is not yet in a session, and every one that would wait for a turn.
void shut_unseated(ServiceShared& shared) {
    shared.open.shut_all();
    shared.network_turns.close();
}

// One turn of the loop starts at most one local and one network connection. A turn that starts or
// refuses a connection goes on at once; any other sleeps 50 ms, which bounds how long a new stop,
// swap or revocation waits for an idle loop.
void carry_on_service_thread(ServiceThreadInput input) {
    auto local_serving = std::make_shared<std::atomic<int>>(0);
    auto network_serving = std::make_shared<std::atomic<int>>(0);
    std::list<ConnectionThread> threads;
    ServiceShared& shared = *input.shared;
    while (!shared.stop.load()) {
        apply_revocations(input);
        while (auto swap = input.listener_swap.try_recv()) input.listener = std::move(*swap);
        reap_finished(threads);

        bool started_local = false;
        // Local visits run one at a time on a counter of their own, so a full set of network
        // connections does not keep the in-process computer out. Further pipes stay queued.
        if (local_serving->load() == 0) {
            if (auto pipe = input.local_pipe.try_recv()) {
                spawn_connection(threads, input.context, input.shared, local_serving,
                                 ComputerConnection{ComputerConnection::Kind::Local, std::move(*pipe)});
                started_local = true;
            }
        }
        // With eight connections being served, neither the joins nor the listener is looked at;
        // both wait until a thread ends.
        if (network_serving->load() >= kMaxNetworkConnections) {
            if (!started_local) std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        if (auto joined = input.joins.try_recv()) {
            joined->kind = ComputerConnection::Kind::Joined;
            spawn_connection(threads, input.context, input.shared, network_serving, std::move(*joined));
            continue;
        }
        if (input.listener) {
            if (auto accepted = accept_one(*input.listener, input.loopback_only)) {
                if (*accepted) {
                    spawn_connection(threads, input.context, input.shared, network_serving,
                                     ComputerConnection{ComputerConnection::Kind::Accepted,
                                                        Transport(std::move(**accepted))});
                }
                continue;
            }
        }
        if (!started_local) std::this_thread::sleep_for(kIdleSleep);
    }
    shut_unseated(shared);
    // Up to 200 passes of 50 ms, about 10 seconds. A connection thread may fill its slot after an
    // earlier pass emptied it, so one pass would not be enough. The joins below wait for every
    // thread, however the passes ended.
    for (int pass = 0; pass < kStopPasses; ++pass) {
        shut_slots(shared);
        bool all_done = true;
        for (auto& thread : threads) all_done = all_done && thread.finished->load();
        if (all_done) break;
        std::this_thread::sleep_for(kIdleSleep);
    }
    for (auto& thread : threads) thread.thread.join();
}

// Taking the handle empties the slot, so of two commands ending the same session only one gets it
// and the other finds nothing to end.
std::optional<std::pair<Transport, PublicKey32>> take_network_slot(ServiceShared& shared) {
    std::lock_guard lock(shared.network_mutex);
    return std::exchange(shared.network_slot, std::nullopt);
}

}  // namespace

// A service dropped without an explicit stop still joins its thread this way; after an earlier
// stop there is none left to join.
CarryOnServiceState::~CarryOnServiceState() { stop_carry_on_service(*this); }

Result<CarryOnService> start_carry_on_service(WalletSource source, const WalletKey& key, LinkIdentity identity,
                                              const ListenOption& listen, const HostTimers& timers, FileOps& files) {
    std::optional<std::filesystem::path> wallet_path;
    std::optional<std::filesystem::path> rollback_path;
    Vault vault = vault_new_in_memory();
    if (auto* path = std::get_if<std::filesystem::path>(&source)) {
        wallet_path = *path;
        rollback_path = rollback_record_path(*path);
        vault = ORVA_TRY(open_wallet_migrating(*path, key, files));
        auto stored = ORVA_TRY(read_rollback_record(*rollback_path, key, files));
        // The stored counter may equal the Wallet's but not exceed it: stored 12 with a Wallet at
        // 11 is refused, 12 with 12 opens. This must come before the record is written below,
        // which would replace the higher number.
        if (stored && *stored > vault.save_counter) {
            return fail(CoreError::rejected("this is an older copy of your Wallet than this device last used"));
        }
    } else {
        vault = std::move(std::get<Vault>(source));
    }
    // The count is statistics: a Wallet that cannot take it still opens, and the owner is told.
    auto counted = count_interrupted_session(vault, key);
    if (rollback_path) ORVA_TRY(write_rollback_record(*rollback_path, key, vault.save_counter, files));

    std::optional<Socket> listener;
    std::uint16_t port = 0;
    if (listen.address) {
        auto bound = ORVA_TRY(bind_listener(*listen.address));
        listener = std::move(bound.first);
        port = bound.second;
    }

    auto shared = std::make_shared<ServiceShared>();
    {
        // The Wallet still belongs to this thread alone, so no lock is needed; further down it is
        // moved into the shared context. If the state cannot be loaded, the list starts empty.
        auto state = load_host_state(vault, key);
        if (state) shared->trusted = trusted_entries_from_state(state->trusted);
    }
    shared->events.push(listening_event(port));
    if (!counted) {
        shared->events.push(problem_event("the visit left open by the last run could not be counted", counted.error()));
    }

    auto [approvals, approval_answers] = make_channel<ApprovalReply>();
    auto [revoked, revoked_in] = make_channel<PublicKey32>();
    auto [local_pipe, local_in] = make_channel<Transport>();
    auto [listener_swap, swap_in] = make_channel<std::optional<Socket>>();
    auto [joins, joins_in] = make_channel<ComputerConnection>();

    PublicKey32 phone_key = identity.public_key;
    auto context = std::make_shared<HostContext>(std::move(identity), key, std::move(vault), timers,
                                                 std::move(approval_answers));
    context->rollback_path = rollback_path;
    context->wallet_path = wallet_path;
    context->files = &files;

    auto service = std::make_shared<CarryOnServiceState>();
    service->approvals = std::move(approvals);
    service->revoked = std::move(revoked);
    service->local_pipe = std::move(local_pipe);
    service->listener_swap = std::move(listener_swap);
    service->joins = std::move(joins);
    service->shared = shared;
    service->port = std::make_shared<std::atomic<std::uint16_t>>(port);
    service->context = context;
    service->phone_key = phone_key;
    ServiceThreadInput input{
        std::move(revoked_in), std::move(local_in), std::move(swap_in), std::move(joins_in), context, shared,
        std::move(listener),   listen.loopback_only};
    // If the thread cannot start, the error is returned and the service state's destructor runs
    // the stop with no thread to join.
    service->thread = ORVA_TRY(start_thread([input = std::move(input)]() mutable {
        carry_on_service_thread(std::move(input));
    }));
    return service;
}

void stop_carry_on_service(CarryOnServiceState& service) {
    if (!service.shared) return;
    restart_relay_home(service, std::nullopt);
    // The seated computer's link is taken first, to close after a moment for the session's Bye:
    // once the stop is set the service thread shuts whatever is still in the seat at once, and
    // a session still waiting for the owner would lose the Bye that refuses it.
    (void)end_computer_session(service);
    service.shared->stop.store(true);
    (void)service.approvals.send(ApprovalReply{0, ApprovalAnswer::Deny});
    shut_unseated(*service.shared);
    // The thread is moved out under its mutex and joined outside it. A second stop finds an empty
    // thread and skips the join.
    std::thread thread;
    {
        std::lock_guard lock(service.thread_mutex);
        thread = std::move(service.thread);
    }
    if (thread.joinable()) thread.join();
}

std::uint16_t service_port(const CarryOnServiceState& service) { return service.port->load(); }

Result<std::uint16_t> relisten(CarryOnServiceState& service,
                               std::optional<std::pair<IpAddress, std::uint16_t>> address) {
    std::optional<Socket> listener;
    std::uint16_t port = 0;
    // The new socket is bound before the old one is given up, so a failed bind leaves the present
    // listener and port in place. Without an address an empty listener is sent, which ends
    // listening, and the port becomes 0.
    if (address) {
        auto bound = ORVA_TRY(bind_listener(*address));
        listener = std::move(bound.first);
        port = bound.second;
    }
    if (service.shared->stop.load() || !service.listener_swap.send(std::move(listener))) {
        return fail(CoreError::rejected("the Dozid-Uv service has stopped"));
    }
    service.port->store(port);
    service.shared->events.push(listening_event(port));
    return port;
}

void answer_approval(CarryOnServiceState& service, ApprovalReply reply) { (void)service.approvals.send(reply); }

bool answer_stepup_request(CarryOnServiceState& service, std::uint32_t id, bool allow) {
    return answer_stepup_request(service.shared->questions, id, allow);
}

bool answer_passkey_request(CarryOnServiceState& service, std::uint32_t id, std::int32_t account) {
    return answer_passkey_request(service.shared->questions, id, account);
}

// Reaches network sessions alone, because the slot taken here holds only their link. An empty slot
// gives false.
bool end_computer_session(CarryOnServiceState& service) {
    ServiceShared& shared = *service.shared;
    auto slot = take_network_slot(shared);
    if (!slot) return false;
    // Set before the session is told to end, so that its connection thread finds the flag when it
    // does the bookkeeping.
    shared.ended_on_phone.store(true);
    bool delivered = false;
    {
        std::lock_guard lock(shared.control_mutex);
        if (shared.control_slot) delivered = shared.control_slot->send(SessionControl(session_control::End{}));
    }
    if (!delivered) {
        transport_shutdown(slot->first);
        return true;
    }
    // The link stays up a moment for the session's Bye; without a thread for that it goes now.
    auto transport = std::make_shared<Transport>(std::move(slot->first));
    // The closer holds one reference to the handle and this function keeps the other, so the
    // handle is still here to shut down if no thread can be started.
    auto closer = start_detached([transport, delay = service.context->timers.delayed_close] {
        delayed_close(std::move(*transport), delay);
    });
    if (!closer) transport_shutdown(*transport);
    return true;
}

// Unlike end_computer_session it sends no End and allows no delay: the link is shut at once, with
// no moment kept for a Bye.
bool drop_computer_link(CarryOnServiceState& service) {
    ServiceShared& shared = *service.shared;
    auto slot = take_network_slot(shared);
    if (!slot) return false;
    shared.ended_on_phone.store(true);
    transport_shutdown(slot->first);
    return true;
}

// Takes the computer off the shown list at once and leaves the Wallet write to the service thread,
// which picks the key up on a later turn of its loop. A fingerprint that is not on the list gives
// false and changes nothing.
bool revoke_trusted_computer(CarryOnServiceState& service, std::string_view fingerprint) {
    ServiceShared& shared = *service.shared;
    std::optional<PublicKey32> key;
    {
        std::lock_guard lock(shared.trusted_mutex);
        key = remove_trusted_named(shared.trusted, fingerprint);
    }
    if (!key) return false;
    (void)service.revoked.send(*key);
    bool connected;
    {
        std::lock_guard lock(shared.network_mutex);
        connected = shared.network_slot && shared.network_slot->second == *key;
    }
    // Runs after network_mutex is released, since end_computer_session locks it again to take the
    // slot.
    if (connected) (void)end_computer_session(service);
    return true;
}

std::optional<std::string> pop_phone_event(CarryOnServiceState& service) { return service.shared->events.pop(); }

}  // namespace orva::core
