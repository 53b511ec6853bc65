// The records one Dozid-Uv service shares between its service thread, its connection threads and
// the owner's commands: the Wallet side (`HostContext`) and the service side (`ServiceShared`),
// with the messages a session receives besides what its computer sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "link/link_reader.hpp"
#include "base/channel.hpp"
#include "base/file_ops.hpp"
#include "phone/host_state.hpp"
#include "crypto/keys.hpp"
#include "link/link.hpp"
#include "phone/lockout.hpp"
#include "phone/network_admission.hpp"
#include "phone/owner_approval.hpp"
#include "phone/owner_questions.hpp"
#include "phone/phone_events.hpp"
#include "reach/relay_meetings.hpp"
#include "link/transport.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// The phone side's timers and limits. Only tests change them.
struct HostTimers {
    /// From the arrival of a connection to the computer's Hello, the handshake included: one
    /// deadline, however the computer paces its bytes. Time spent waiting while another network
    /// session has its turn does not count.
    std::chrono::milliseconds hello_wait{30'000};
    std::chrono::milliseconds approval_wait{kApprovalWait};
    std::chrono::milliseconds guest_length{kGuestSessionLength};
    std::chrono::milliseconds keep_alive{10'000};
    /// How long the reader waits at its high-water mark for the session to take what it read
    /// before it counts the peer as flooding the link.
    std::chrono::milliseconds reader_stall{30'000};
    /// How long the link of a session ended on the phone stays up for its Bye.
    std::chrono::milliseconds delayed_close{2'000};
    std::uint64_t reader_limit = kHostReaderLimit;
    std::uint64_t browser_lifetime = kBrowserLifetimeSeconds;
    LockoutRules lockout{};
    LinkSettings link{};
    /// The waits of the relay home and join.
    RelayMeetingTimers relay{};
};

namespace session_control {
/// The owner ended the session on the phone.
struct End {};
/// Another session changed this item.
struct ItemChanged {
    std::uint32_t item_id = 0;
};
}  // namespace session_control

using SessionControl = std::variant<session_control::End, session_control::ItemChanged>;

/// What a phone-side session takes from its one inbound channel.
using HostInput = std::variant<SessionControl, ReaderItem>;

/// The Wallet side shared by every session of one service.
struct HostContext {
    LinkIdentity identity;
    /// The ephemeral key of the next handshake, made while the one before waits for message 3.
    EphemeralReserve link_keys;
    std::optional<std::filesystem::path> rollback_path;
    std::optional<std::filesystem::path> wallet_path;
    /// The files of the rollback record (and of a Wallet opened from its path).
    FileOps* files = &posix_file_ops();
    WalletKey key;
    HostTimers timers;

    /// Held around every Wallet read and write, and across a save.
    std::mutex wallet_mutex;
    Vault wallet;

    std::mutex subscribers_mutex;
    std::vector<std::pair<std::uint64_t, Sender<HostInput>>> subscribers;
    std::atomic<std::uint64_t> next_subscriber{1};

    std::mutex lockout_mutex;
    LockoutGuard lockout;

    ApprovalDesk approvals;

    HostContext(LinkIdentity identity_in, const WalletKey& key_in, Vault wallet_in, HostTimers timers_in,
                Receiver<ApprovalReply> answers)
        : identity(std::move(identity_in)),
          key(key_in),
          timers(timers_in),
          wallet(std::move(wallet_in)),
          lockout(timers_in.lockout),
          approvals(std::move(answers)) {}
};

/// The service side shared by the service thread, the connection threads and the owner's commands.
struct ServiceShared {
    std::mutex control_mutex;
    std::optional<Sender<HostInput>> control_slot;  // the network session in progress

    PhoneEventQueue events;

    std::mutex trusted_mutex;
    std::vector<TrustedEntry> trusted;

    std::mutex network_mutex;
    std::optional<std::pair<Transport, PublicKey32>> network_slot;
    std::mutex local_mutex;
    std::optional<Transport> local_slot;

    OwnerQuestions questions;

    /// Connections still in their handshake or waiting for their turn; a stop shuts them all.
    OpenConnections open;
    /// One network session at a time, while later computers already run their handshakes.
    SessionTurns network_turns;

    std::atomic<std::uint64_t> active_sessions{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended_on_phone{false};
};

/// Adds a session's sender to the change subscribers; gives its number.
std::uint64_t add_subscriber(HostContext& context, Sender<HostInput> sender);
void remove_subscriber(HostContext& context, std::uint64_t number);

/// Tells every subscriber but `except` that the item changed.
void broadcast_item_changed(HostContext& context, std::uint64_t except, std::uint32_t item_id);

/// The current Unix time in seconds, 0 before 1970.
std::uint64_t unix_time_now();

}  // namespace orva::core
