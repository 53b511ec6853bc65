// Reaching the phone at an address: the worker that connects, opens the secure link, checks the
// pinned phone key and starts the session, and the shell's handling of what it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/socket.h>

#include "computer/browser_session.hpp"
#include "link/eggs.hpp"
#include "app/events.hpp"
#include "link/journal.hpp"
#include "link/link.hpp"
#include "app/state.hpp"
#include "reach/phone_gateways.hpp"
#include "reach/relay_request.hpp"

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

/// An attempt under the current link generation, with the shell's identity, pin, Outbox, device
/// identity, link choices and timers.
ConnectAttempt connect_attempt_for(AppState& state);

/// The link settings an attempt opens its link with: the shell's, with the pinned phone key as
/// the responder key the handshake expects, so that a stranger is left before this computer's
/// static key is sent.
core::LinkSettings pinned_link_settings(const core::LinkSettings& settings,
                                        const std::optional<core::PublicKey32>& pin);

/// Checks the pin, announces the comparison code when `announce` is set, and starts the
/// session; posts `ApprovalNeeded`, then `SessionReady` or `ConnectFailed`.
void start_session(core::Link link, ConnectAttempt attempt, bool announce);

/// Opens the link as initiator over the connected socket, then `start_session` with the code
/// announced; a failure posts `ConnectFailed`.
void open_link_and_start_session(core::Socket socket, ConnectAttempt attempt);

/// The relay route of a remembered phone: the owner's relay server and the phone's home id there.
struct RelayRoute {
    std::string server;
    core::RelayId home_id{};
};

/// Where a find-phone attempt looks for the phone, and how long each way may take.
struct PhoneRoutes {
    std::vector<core::PhoneCandidate> candidates;
    /// The list came from searching the network adapters (not one typed address).
    bool searched = false;
    std::optional<RelayRoute> relay;
    std::chrono::milliseconds probe_limit{5000};
    std::chrono::milliseconds relay_wait{60'000};
    core::RelayDialSettings dial;
};

/// The find-phone worker: probes every candidate at once and opens the link with the first that
/// answers; when its handshake fails or it holds another key than the pinned one, the remaining
/// candidates are probed again, and then the relay route is tried (`MeetingViaServer` first).
/// Posts `PhoneFound` for the candidate that became the link, then reports like `start_session`.
void find_phone_thread(PhoneRoutes routes, ConnectAttempt attempt);

/// The meeting of a connection code on screen.
struct RelayPairing {
    std::string server;
    core::RelayId meeting_id{};
    std::chrono::milliseconds wait{600'000};
    core::RelayDialSettings dial;
};

/// The relay-pairing worker: asks the relay for the code's meeting, posts `RelayListener` with a
/// second handle on the waiting socket, waits for the phone that scanned the code and goes on
/// with the link.
void relay_pairing_thread(RelayPairing pairing, ConnectAttempt attempt);

/// Starts an attempt at the address (an address typed, or where the phone last answered), with
/// the gateways of tethered and hotspot networks when `scan` is set or a remembered phone is
/// pinned, and the relay route of a remembered phone; unless an attempt or a visit is already
/// under way or the last visit is still being wiped.
void connect_to_phone(AppState& state, const std::optional<PhoneAddress>& address, bool scan = false);

/// Shows a connection code for the relay server text and waits there for the phone that scans
/// it; refused silently while an attempt or a visit is under way.
void show_connection_code(AppState& state, const std::string& server);

/// The relay server text as it is stored: trimmed, without trailing "/", ASCII letters in lower
/// case.
std::string normalize_relay_server(std::string_view text);

/// Ends a relay pairing under way (the waiting socket is shut down, which ends the worker's wait)
/// and forgets the shown code.
void close_pairing_listener(AppState& state);

/// Writes the remembered phone file when a phone key is pinned; a failure is noted and turns
/// remembering off.
void save_remembered_phone(AppState& state);

/// Loads the remembered phone at start-up: its key pair replaces the fresh one, its key is
/// pinned and remembering is on. Nothing changes when there is no usable file.
void load_remembered_phone(AppState& state);

/// The reports of connection attempts; those of a retired generation are dropped (a session
/// handle among them is stopped, a socket closed).
void on_approval_needed(AppState& state, event::ApprovalNeeded& e);
void on_relay_listener(AppState& state, event::RelayListener& e);
void on_meeting_via_server(AppState& state, event::MeetingViaServer& e);
void on_session_ready(AppState& state, event::SessionReady& e);
void on_connect_failed(AppState& state, event::ConnectFailed& e);
void on_phone_found(AppState& state, event::PhoneFound& e);
void on_browsing_data_cleared(AppState& state, event::BrowsingDataCleared& e);

}  // namespace orva::desktop
