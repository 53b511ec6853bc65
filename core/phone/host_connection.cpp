/*
 * Runs one computer's visit, from handshake to bookkeeping, on the calling thread. A second handle
 * of the link moves from the open connections to a slot, so that other threads can shut the link
 * down while this one is busy with it. Network visits wait for a turn before their session; a
 * local one does not. Afterwards the session's result and outcome become events, a stored record
 * and a fresh trusted list. The code here holds one mutex at a time and pushes its events after
 * the Wallet mutex is released.
 */
#include "phone/host_connection.hpp"

#include <thread>

#include "phone/host_session.hpp"
#include "link/link.hpp"
#include "phone/phone_items.hpp"
#include "wallet/rollback.hpp"
#include "phone/visit_end.hpp"

namespace orva::core {

namespace {

using Clock = std::chrono::steady_clock;

/// Puts the second handle into the connection's slot, closing whatever the slot held.
void store_in_slot(ServiceShared& shared, bool local, std::optional<Transport> handle, const PublicKey32& key) {
    // The old handle is declared before the lock, so it is destroyed after the mutex is released
    // and closing it holds up no one who wants the slot. The key is kept for a network slot alone.
    if (local) {
        std::optional<Transport> old;
        std::lock_guard lock(shared.local_mutex);
        old = std::exchange(shared.local_slot, std::move(handle));
    } else {
        std::optional<std::pair<Transport, PublicKey32>> old;
        std::lock_guard lock(shared.network_mutex);
        old = std::move(shared.network_slot);
        shared.network_slot.reset();
        if (handle) shared.network_slot.emplace(std::move(*handle), key);
    }
}

void clear_slot(ServiceShared& shared, bool local) { store_in_slot(shared, local, std::nullopt, {}); }

bool lockout_in_force(HostContext& context) {
    std::lock_guard lock(context.lockout_mutex);
    return context.lockout.lockout_left(Clock::now()).has_value();
}

}  // namespace

void delayed_close(Transport transport, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    transport_shutdown(transport);
}

// The Wallet and trusted mutexes are taken one after the other, never nested. The names are taken
// before the list is moved into the shared state, and the event goes out once both locks are free.
void send_trusted_list(HostContext& context, ServiceShared& shared) {
    std::vector<TrustedEntry> list;
    {
        std::lock_guard lock(context.wallet_mutex);
        auto state = load_host_state(context.wallet, context.key);
        if (state) list = trusted_entries_from_state(state->trusted);
    }
    std::vector<std::string> names = trusted_names(list);
    {
        std::lock_guard lock(shared.trusted_mutex);
        shared.trusted = std::move(list);
    }
    shared.events.push(trusted_event(names));
}

void serve_connection(HostContext& context, ServiceShared& shared, ComputerConnection connection) {
    const bool local = connection.kind == ComputerConnection::Kind::Local;
    const bool joined = connection.kind == ComputerConnection::Kind::Joined;
    const bool scanned = joined && connection.check_key;
    LinkSettings settings = context.timers.link;
    settings.deadline = Clock::now() + context.timers.hello_wait;

    // Until the link is in its slot a second handle waits among the open connections, so that a
    // stop ends it at once. The relay home keeps a handle of what it met too: a failed handshake
    // must end the connection itself, not only close this handle.
    std::optional<std::uint64_t> open_number;
    if (auto clone = transport_try_clone(connection.transport)) open_number = shared.open.add(std::move(*clone));
    auto leave_open = [&](bool shut_down) {
        if (open_number) shared.open.remove(*open_number, shut_down);
        open_number.reset();
    };
    auto accepted = accept_link(std::move(connection.transport), context.identity, context.link_keys, settings);
    if (!accepted) {
        leave_open(true);
        if (joined) shared.events.push(join_link_failed_event());
        return;
    }
    Link link = std::move(*accepted);
    if (scanned && link.peer_static != connection.expected_key) {
        leave_open(true);
        shared.events.push(join_wrong_computer_event());
        transport_shutdown(link.transport);
        return;
    }
    // Later computers run their handshakes meanwhile; this one's Hello deadline waits with it.
    std::optional<SessionTurn> turn;
    // For a network visit the deadline moves by the time spent waiting: with 28 s left and a wait
    // of 50 s, 28 s still remain when the turn comes. A turn that is not held means no session,
    // and the link is shut.
    if (!local) {
        auto waiting_since = Clock::now();
        turn.emplace(shared.network_turns);
        if (!turn->held()) {
            leave_open(true);
            transport_shutdown(link.transport);
            return;
        }
        *settings.deadline += Clock::now() - waiting_since;
    }
    // Copied now because the link is moved into the session, and a refusal's alert and outcome
    // still need the key afterwards.
    const PublicKey32 computer_key = link.peer_static;

    std::optional<Transport> handle;
    if (auto clone = transport_try_clone(link.transport)) handle = std::move(*clone);
    // The slot is filled before the handle leaves the open connections, so a stop finds the link
    // in one place or the other. The look at the stop flag afterwards covers a stop that came
    // before the slot was filled.
    store_in_slot(shared, local, std::move(handle), computer_key);
    leave_open(false);
    if (shared.stop.load()) transport_shutdown(link.transport);

    auto [stepup_sender, stepup_receiver] = make_channel<StepUpDecision>();
    auto [passkey_sender, passkey_receiver] = make_channel<PasskeyDecision>();
    SessionHooks hooks;
    hooks.stepup_requester = [&shared, local, sender = stepup_sender](std::uint32_t id, std::string_view site) {
        request_stepup_approval(shared.questions, shared.events, sender, local, id, site);
    };
    hooks.stepup_answers.emplace(std::move(stepup_receiver));
    hooks.passkey_requester = [&shared, local, sender = passkey_sender](std::uint32_t id, std::string_view prompt) {
        request_passkey_approval(shared.questions, shared.events, sender, local, id, prompt);
    };
    hooks.passkey_answers.emplace(std::move(passkey_receiver));
    hooks.uses_control_slot = !local;
    hooks.local = local;
    stepup_sender = Sender<StepUpDecision>();
    passkey_sender = Sender<PasskeyDecision>();

    ConnectionInfo info{local, scanned, {}, std::nullopt, shared, context, settings.deadline};
    // Read before the session, so that the alert below is raised only for a lockout that began
    // during this visit, not for one already running.
    bool locked_before = lockout_in_force(context);

    auto result = serve_computer_session(std::move(link), info, std::move(hooks));

    if (!local) {
        std::optional<LockoutGuard::Duration> left;
        {
            std::lock_guard lock(context.lockout_mutex);
            left = context.lockout.lockout_left(Clock::now());
        }
        if (left && !locked_before) shared.events.push(lockout_alert_event(lockout_minutes_left(*left)));
    }
    // A session refused by the lockout gets its outcome set here, so that it is recorded below as
    // Refused.
    if (!result && is_lockout_refusal(result.error())) {
        shared.events.push(refused_alert_event(link_fingerprint(computer_key)));
        std::lock_guard lock(info.outcome.mutex);
        info.outcome.value = std::pair{SessionOutcome::Refused, computer_key};
    }
    forget_visit_questions(shared.questions, local);
    clear_slot(shared, local);
    // Reads and resets the flag in one step, so that one visit uses it up. A local visit never
    // reaches the exchange and leaves the flag for the network visit.
    const bool ended_on_phone = !local && shared.ended_on_phone.exchange(false);

    std::optional<std::pair<SessionOutcome, PublicKey32>> outcome;
    {
        std::lock_guard lock(info.outcome.mutex);
        outcome = std::exchange(info.outcome.value, std::nullopt);
    }
    if (outcome) {
        std::uint64_t in_progress;
        if (outcome->first == SessionOutcome::Denied || outcome->first == SessionOutcome::Refused) {
            in_progress = shared.active_sessions.load();
        } else {
            std::uint64_t count = shared.active_sessions.load();
            // Lowers the count by one but never below zero, where an unsigned count would wrap. A
            // failed exchange reloads the count and tries again. From 2 the loop leaves 1 and
            // in_progress is 1; from 0 both are 0.
            while (!shared.active_sessions.compare_exchange_weak(count, count == 0 ? 0 : count - 1)) {}
            in_progress = count == 0 ? 0 : count - 1;
        }
        VisitEnd end = classify_visit_end(result, ended_on_phone);
        SessionEndRecord record{unix_time_now(), outcome->second, outcome->first,   end.clean,   end.changes,
                                std::nullopt,    std::nullopt,    in_progress != 0, info.browser};
        if (result) {
            record.p0 = result->p0;
            record.p1 = result->p1;
        }
        Status recorded;
        {
            std::lock_guard lock(context.wallet_mutex);
            recorded = record_session_end(context.wallet, context.key, record);
        }
        if (!recorded)
            shared.events.push(problem_event("the phone's record of the visit could not be saved", recorded.error()));
    }
    send_trusted_list(context, shared);
    // Written after the session record, so that it carries the save counter as it stands by then.
    // A Wallet without a path has no such record.
    if (context.rollback_path) {
        Status written;
        {
            std::lock_guard lock(context.wallet_mutex);
            written = write_rollback_record(*context.rollback_path, context.key, context.wallet.save_counter,
                                            *context.files);
        }
        if (!written)
            shared.events.push(problem_event("the Wallet's rollback record could not be written", written.error()));
    }
    shared.events.push(ended_event_for(local, result, ended_on_phone));
}

}  // namespace orva::core
