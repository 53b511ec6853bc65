// Reaching the phone at an address: the worker that connects, opens the secure link, checks the
// pinned phone key and starts the session, and the shell's handling of what it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "computer/browser_session.hpp"
#include "link/eggs.hpp"
#include "app/events.hpp"
#include "link/journal.hpp"
#include "link/link.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// A parsed socket address: an IPv4 address, ":" and a port, or an IPv6 address in brackets,
/// ":" and a port.
struct PhoneAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

/// The address, or none when the text is not one (no port, port 0, a host name, ...).
std::optional<PhoneAddress> parse_phone_address(std::string_view text);

/// Whether the address is 127.x.x.x or ::1.
bool is_loopback_address(const PhoneAddress& address);

/// A TCP connection to the address within `timeout`, or `Io`.
core::Result<core::Socket> connect_with_timeout(const PhoneAddress& address, std::chrono::milliseconds timeout);

/// What one attempt carries into its worker.
struct ConnectAttempt {
    UserEventSender events;
    std::uint64_t generation = 0;
    std::shared_ptr<const core::LinkIdentity> link_identity;
    std::optional<core::PublicKey32> pinned;
    std::shared_ptr<core::SharedJournal> journal;
    core::DeviceId device_id{};
    core::PublicKey32 device_key{};
    bool strict = false;
    bool long_code = false;
    core::BrowserSessionSettings session_settings;
    core::LinkSettings link_settings;
};

/// Checks the pin, announces the comparison code when `announce` is set, and starts the
/// session; posts `ApprovalNeeded`, then `SessionReady` or `ConnectFailed`.
void start_session(core::Link link, ConnectAttempt attempt, bool announce);

/// Opens the link as initiator over the connected socket, then `start_session` with the code
/// announced; a failure posts `ConnectFailed`.
void open_link_and_start_session(core::Socket socket, ConnectAttempt attempt);

/// The worker for one typed or remembered address: connects within `timeout`, posts
/// `PhoneFound` and goes on with the link; "the phone did not answer at that address" otherwise.
void find_phone_thread(PhoneAddress address, std::chrono::milliseconds timeout, ConnectAttempt attempt);

/// Starts an attempt at the address (an address typed, or where the phone last answered), unless
/// an attempt or a visit is already under way or the last visit is still being wiped.
void connect_to_phone(AppState& state, const std::optional<PhoneAddress>& address);

/// Writes the remembered phone file when a phone key is pinned; a failure is noted and turns
/// remembering off.
void save_remembered_phone(AppState& state);

/// Loads the remembered phone at start-up: its key pair replaces the fresh one, its key is
/// pinned and remembering is on. Nothing changes when there is no usable file.
void load_remembered_phone(AppState& state);

/// The reports of connection attempts; those of a retired generation are dropped (a session
/// handle among them is stopped).
void on_approval_needed(AppState& state, event::ApprovalNeeded& e);
void on_session_ready(AppState& state, event::SessionReady& e);
void on_connect_failed(AppState& state, event::ConnectFailed& e);
void on_phone_found(AppState& state, event::PhoneFound& e);
void on_browsing_data_cleared(AppState& state, event::BrowsingDataCleared& e);

}  // namespace orva::desktop
