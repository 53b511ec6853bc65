/*
 * Finds the owner's phone, opens a link to it and hands the session to the loop. An attempt starts
 * from an address or a search, or from a connection code that leads through a relay. A detached
 * worker does the blocking work on a ConnectAttempt copied from the state and reports through
 * posted events, whose handlers then change the state. The generation number is raised before that
 * copy is made, so handlers can tell events of an older attempt and not act on them as current. A
 * pinned key is checked before a session starts.
 */
#include "phone/phone_connect.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <expected>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/ip_address.hpp"
#include "base/ports.hpp"
#include "crypto/keys.hpp"
#include "link/codes.hpp"
#include "phone/qr_code.hpp"
#include "reach/phone_probe.hpp"
#include "reach/relay_signing.hpp"
#include "reach/socket_io.hpp"
#include "base/threads.hpp"
#include "phone/pairing_file.hpp"
#include "phone/portable_visit.hpp"
#include "app/state_push.hpp"
#include "visit/page_passkeys.hpp"
#include "visit/briefcase_reads.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) { return core::parse_port(text, core::kPhonePort); }

void post_failed(const ConnectAttempt& attempt, std::string error, bool wrong_phone = false) {
    // The event carries the attempt's generation, so a late failure cannot disturb a newer
    // attempt.
    attempt.events.post(event::ConnectFailed{attempt.generation, std::move(error), wrong_phone});
}

}  // namespace

// Reads a bracketed IPv6 address or a plain IPv4 one, with the port after the last part. Names are
// refused because inet_pton takes numeric addresses alone, so no lookup happens here. The text in
// the result is written anew from the parsed bytes, which gives one spelling per address.
std::optional<PhoneAddress> parse_phone_address(std::string_view text) {
    PhoneAddress out;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // In "[::1]:7777" the "]:" is at index 4, so the host is the 3 characters from index 1 and
        // the port text starts at index 6.
        std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        sockaddr_in6 a{};
        if (!port || inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*port);
        // The structure is copied as bytes into the wider storage, and length records how much of
        // it counts.
        std::memcpy(&out.address, &a, sizeof a);
        out.length = sizeof a;
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
        out.text = "[" + std::string(buffer) + "]:" + std::to_string(*port);
        return out;
    }
    // An IPv6 address without brackets is cut at its last colon too, but the rest then fails the
    // IPv4 parse and gives none.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    sockaddr_in a{};
    if (!port || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    std::memcpy(&out.address, &a, sizeof a);
    out.length = sizeof a;
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    out.text = std::string(buffer) + ":" + std::to_string(*port);
    return out;
}

bool is_loopback_address(const PhoneAddress& address) {
    if (address.address.ss_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, &address.address, sizeof a);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    // Whatever is not IPv4 is read as IPv6, so the argument should be an address that
    // parse_phone_address filled.
    sockaddr_in6 a;
    std::memcpy(&a, &address.address, sizeof a);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
}

core::LinkSettings pinned_link_settings(const core::LinkSettings& settings,
                                        const std::optional<core::PublicKey32>& pin) {
    auto pinned = settings;
    // The handshake compares the responder's static key with the pin after its second message
    // and stops before the third, which would carry this computer's static key.
    pinned.responder_pin = pin;
    return pinned;
}

namespace {

/// Where a phone listens when nothing says otherwise.
constexpr std::uint16_t kDefaultPhonePort = 7777;

/// Why a link could not be opened with one phone.
struct LinkFailure {
    std::string error;
    // Carried through to on_connect_failed, which then opens the connect view and marks the
    // mismatch.
    bool wrong_phone = false;
};

/// The link over the socket, with the pin checked: a phone holding another key is left at once
/// and nothing is sent to it.
std::expected<core::Link, LinkFailure> open_pinned_link(core::Socket socket, const ConnectAttempt& attempt) {
    auto link = core::connect_link_tcp(std::move(socket), *attempt.link_identity,
                                       pinned_link_settings(attempt.link_settings, attempt.pinned));
    if (!link) {
        // The handshake's own pin check is reported as the refusal below.
        if (core::is_link_pin_mismatch(link.error()))
            return std::unexpected(LinkFailure{wrong_phone_refusal().display(), true});
        return std::unexpected(LinkFailure{link.error().display(), false});
    }
    // Checks the key the finished link reports as well, so a link whose peer differs from the pin
    // is not returned even if the handshake let it through.
    if (auto pinned = check_pinned_phone(attempt.pinned, link->peer_static); !pinned) {
        core::transport_shutdown(link->transport);
        return std::unexpected(LinkFailure{pinned.error().display(), true});
    }
    return std::move(*link);
}

std::string candidate_text(const core::PhoneCandidate& candidate) {
    auto host = core::ip_address_text(candidate.address);
    // The brackets let on_phone_found read this text back with parse_phone_address.
    if (candidate.address.is_v6) host = "[" + host + "]";
    return host + ":" + std::to_string(candidate.port);
}

/// The Unix time in seconds, 0 before 1970.
std::uint64_t unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

/// Keeps the failure the owner should hear of: another phone's key outweighs every other error.
void keep_failure(LinkFailure& kept, LinkFailure next) {
    // Otherwise the latest failure wins: a wrong phone followed by a refused connection stays a
    // wrong phone, while two ordinary errors leave the second.
    if (kept.wrong_phone && !next.wrong_phone) return;
    kept = std::move(next);
}

/// Starts the worker; without a thread the attempt ends before it began.
void start_worker(AppState& state, std::function<void()> body) {
    if (core::start_detached(std::move(body))) return;
    // Takes back the Connecting state the caller has already set: a visit that was approved before
    // shows as Lost, one that was not as Anonymous.
    state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
    close_pairing_listener(state);
    note_error(state, ShownText(UiText::problem_no_attempt));
    ui_toast(state, {UiText::connecting_failed, {failure_value(core::CoreError::io())}});
}

bool attempt_under_way(const AppState& state) {
    auto link = state.visit.link_state;
    // Lost and Anonymous are not listed, so a new attempt may begin from either.
    return link == LinkState::Connecting || link == LinkState::Approving || link == LinkState::Live;
}

}  // namespace

// Collects on the loop's side what a worker needs, so the worker does not have to reach into
// AppState. Callers raise link_generation first; otherwise the copy would carry the previous
// attempt's number.
ConnectAttempt connect_attempt_for(AppState& state) {
    ConnectAttempt attempt;
    attempt.events = state.loop_sender;
    attempt.generation = state.phone.link_generation;
    attempt.link_identity = state.phone.link_identity;
    attempt.pinned = state.phone.pinned_phone_key;
    attempt.journal = state.visit.outbox;
    attempt.device_id = state.visit.device_identity.device_id;
    attempt.device_key = state.visit.device_identity.signing_key.public_key;
    attempt.strict = state.phone.strict_mode;
    attempt.long_code = state.phone.long_codes;
    attempt.session_settings = state.phone.session_settings;
    // The loop takes the session's events in as they come, as it does its own events.
    attempt.session_settings.on_event = [events = state.loop_sender] { events.wake(); };
    attempt.link_settings = state.phone.link_settings;
    return attempt;
}

void start_session(core::Link link, ConnectAttempt attempt, bool announce) {
    // Repeated here because the function takes a finished link from any caller; a mismatch ends
    // the link before a code is shown.
    if (auto pinned = check_pinned_phone(attempt.pinned, link.peer_static); !pinned) {
        core::transport_shutdown(link.transport);
        post_failed(attempt, pinned.error().display(), true);
        return;
    }
    // Posted before the session starts, so the owner can already compare the code while the start
    // is under way.
    if (announce)
        attempt.events.post(event::ApprovalNeeded{
            attempt.generation, attempt.long_code ? link.long_code : link.short_code, attempt.pinned.has_value()});
    // Copied now because the link is moved away in the next statement, and SessionReady needs the
    // key.
    auto phone_key = link.peer_static;
    // With OnceAdopted the session leaves the shared journal alone until on_session_ready adopts
    // it, so a session from a retired attempt does not touch the Outbox.
    auto started = core::start_browser_session(std::move(link), attempt.device_id, attempt.device_key, attempt.strict,
                                               attempt.long_code, attempt.journal, attempt.session_settings,
                                               core::JournalUse::OnceAdopted);
    if (!started) {
        post_failed(attempt, started.error().display());
        return;
    }
    attempt.events.post(event::SessionReady{attempt.generation,
                                            std::make_shared<core::BrowserSession>(std::move(*started)), phone_key});
}

void open_link_and_start_session(core::Socket socket, ConnectAttempt attempt) {
    // The socket is handed over for good: on failure nothing of it comes back, and the caller
    // cannot try it again.
    auto link = open_pinned_link(std::move(socket), attempt);
    if (!link) {
        post_failed(attempt, std::move(link.error().error), link.error().wrong_phone);
        return;
    }
    start_session(std::move(*link), std::move(attempt), true);
}

// Runs on the worker. It probes the candidates in rounds, takes the one that answers and tries a
// link with it; when no candidate is left or none answers, it turns to the relay if there is one.
// It ends with a started session or one posted failure.
void find_phone_thread(PhoneRoutes routes, ConnectAttempt attempt) {
    auto unanswered = routes.searched ? core::CoreError::rejected(
                                            "the phone did not answer on this network, a USB cable or its hotspot")
                                      : core::CoreError::rejected("the phone did not answer at that address");
    // This text is what the owner reads if nothing answers at all; later failures replace it
    // through keep_failure.
    LinkFailure failure{unanswered.display(), false};
    auto started = std::chrono::steady_clock::now();
    auto remaining = std::move(routes.candidates);
    while (!remaining.empty()) {
        auto round = std::chrono::steady_clock::now();
        auto found = core::probe_phone_candidates(remaining, routes.probe_limit);
        if (!found) break;
        // Taken out before the link is tried, so a device that answers but is not the phone is not
        // probed again and the loop comes to an end.
        std::erase(remaining, found->candidate);
        // Time from the start of the search to this answer: a round that began after 400 ms and
        // was answered 150 ms later gives 550 ms.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(round - started) + found->elapsed;
        auto link = open_pinned_link(std::move(found->socket), attempt);
        if (!link) {
            // Whatever answered there is not the phone, or not this one: the others may be.
            keep_failure(failure, std::move(link.error()));
            continue;
        }
        // Has to be posted before start_session, so that the route is known when the approval
        // appears, and because the attempt is moved away there.
        attempt.events.post(event::PhoneFound{attempt.generation, candidate_text(found->candidate),
                                              static_cast<std::uint8_t>(found->candidate.kind),
                                              static_cast<std::uint64_t>(took.count())});
        start_session(std::move(*link), std::move(attempt), true);
        return;
    }
    // The relay is tried last, after the local candidates have failed, so a phone nearby is
    // reached directly.
    if (routes.relay) {
        attempt.events.post(event::MeetingViaServer{attempt.generation});
        // The computer never signs its relay requests: the account key is the phone's.
        auto met = core::meet_at_relay(routes.relay->server, routes.relay->home_id, nullptr, unix_seconds(),
                                       routes.relay_wait, routes.dial);
        if (!met) {
            keep_failure(failure, {met.error().display(), false});
        } else if (auto link = open_pinned_link(std::move(*met), attempt); !link) {
            keep_failure(failure, std::move(link.error()));
        } else {
            start_session(std::move(*link), std::move(attempt), true);
            return;
        }
    }
    // Reached when neither way gave a link; a session that fails to start posts its own failure
    // and does not come here.
    post_failed(attempt, std::move(failure.error), failure.wrong_phone);
}

// Runs on the worker after a connection code is shown: it opens the request at the relay, waits
// there for the phone and then uses the same socket for the link.
void relay_pairing_thread(RelayPairing pairing, ConnectAttempt attempt) {
    auto socket = core::open_relay_request(pairing.server, pairing.meeting_id, nullptr, unix_seconds(), pairing.dial);
    if (!socket) {
        post_failed(attempt, socket.error().display());
        return;
    }
    // A second descriptor for the same connection: shutting it down from the loop also ends the
    // wait on the first, while each side closes its own.
    auto second = std::make_shared<core::Socket>(::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0));
    if (!second->valid()) {
        post_failed(attempt, core::CoreError::io().display());
        return;
    }
    // Posted before the wait begins, because afterwards this thread is blocked and the loop needs
    // the handle to end it.
    attempt.events.post(event::RelayListener{attempt.generation, std::move(second)});
    if (auto met = core::await_relay_partner(*socket, pairing.wait, pairing.dial); !met) {
        post_failed(attempt, met.error().display());
        return;
    }
    open_link_and_start_session(std::move(*socket), std::move(attempt));
}

void connect_to_phone(AppState& state, const std::optional<PhoneAddress>& address, bool scan) {
    // A press during a running attempt or a live link is ignored without a message.
    if (attempt_under_way(state)) return;
    if (state.views.clearing_browsing_data) {
        ui_toast(state, UiText::connecting_wiping);
        return;
    }
    auto& phone = state.phone;
    // A pinned key alone is not enough: the owner must also have chosen to remember the pairing.
    bool remembered = phone.remember_pairing && phone.pinned_phone_key.has_value();
    PhoneRoutes routes;
    std::optional<std::pair<core::IpAddress, std::uint16_t>> typed;
    if (address) typed = core::from_socket_address(address->address);
    // With a remembered phone a typed address is a hint among other candidates; without one, and
    // without a scan, it is the single place tried.
    if (scan || remembered) {
        // The port comes from the typed address, else from the last phone address if it still
        // parses, else it is 7777.
        std::uint16_t port = kDefaultPhonePort;
        if (typed) {
            port = typed->second;
        } else if (phone.last_phone_address) {
            if (auto last = parse_phone_address(*phone.last_phone_address))
                if (auto parts = core::from_socket_address(last->address)) port = parts->second;
        }
        auto gateways = phone.scan_gateways ? phone.scan_gateways() : std::vector<core::GatewayEntry>{};
        routes.candidates = core::phone_candidates(typed, port, gateways);
        routes.searched = true;
    } else if (typed) {
        routes.candidates.push_back({typed->first, typed->second, core::CandidateKind::Typed});
    }
    // Needs the pinned key, since the meeting place at the relay is derived from it; a first
    // pairing through a relay goes by connection code instead.
    if (remembered && core::is_relay_address(phone.relay_url))
        routes.relay = RelayRoute{phone.relay_url, core::relay_home_id(*phone.pinned_phone_key)};
    // Checked before any state changes, so a press that leads nowhere leaves the present state as
    // it was.
    if (routes.candidates.empty() && !routes.relay) {
        ui_toast(state, scan ? UiText::connecting_no_cable : UiText::connecting_no_address);
        return;
    }
    // Raised before connect_attempt_for copies it below; from here on, events of earlier attempts
    // no longer match.
    phone.link_generation += 1;
    state.visit.link_state = LinkState::Connecting;
    state.visit.peer_label = address ? address->text : std::string("looking for your phone…");
    phone.route.reset();
    phone.phone_mismatch = false;
    // Ends a wait at the relay that an earlier connection code may have left, and takes that code
    // off the state.
    close_pairing_listener(state);
    phone.relay_via = false;
    routes.probe_limit = phone.probe_timeout;
    routes.relay_wait = phone.relay_fallback_wait;
    routes.dial = phone.relay_dial;
    // The routes and the attempt are moved into the worker, so it shares no local of this
    // function.
    start_worker(state, [routes = std::move(routes), attempt = connect_attempt_for(state)]() mutable {
        find_phone_thread(std::move(routes), std::move(attempt));
    });
}

// Blanks go first and slashes after them, so " Relay.Example/ " becomes "relay.example". The
// lower-casing covers A to Z alone and does not depend on the locale.
std::string normalize_relay_server(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void show_connection_code(AppState& state, const std::string& typed) {
    auto server = normalize_relay_server(typed);
    // The address is checked first, so a typing mistake is reported even when the next test would
    // turn the request away silently.
    if (!core::is_relay_address(server)) {
        ui_toast(state, UiText::connecting_bad_server);
        return;
    }
    auto& phone = state.phone;
    if (attempt_under_way(state) || state.views.clearing_browsing_data || !phone.link_identity) return;
    core::ConnectionCode code;
    {
        // The meeting id takes the leading bytes of a fresh random key, so each code has a meeting
        // place of its own; the inner block drops the rest at once.
        auto fresh = core::random_key32();
        std::copy_n(fresh.data(), code.meeting_id.size(), code.meeting_id.begin());
    }
    code.expiry = unix_seconds() + core::kConnectionCodeLifetime;
    code.computer_key = phone.link_identity->public_key;
    code.server = server;
    // The code is encoded and drawn before the state changes, so a failure here leaves the saved
    // server and the present attempt alone.
    auto text = core::encode_connection_code(code);
    auto qr = text ? qr_svg_data_url(*text) : std::nullopt;
    if (!qr) {
        ui_toast(state, UiText::connecting_code_not_drawn);
        return;
    }
    phone.relay_url = server;
    // A remembered pairing is written again at once, so that the file holds the new server too.
    if (phone.remember_pairing && phone.pinned_phone_key) save_remembered_phone(state);
    phone.connection_code = ShownConnectionCode{*text, *qr, code.expiry};
    phone.relay_via = true;
    // Raised before the worker's copy is made below, as in connect_to_phone.
    phone.link_generation += 1;
    state.visit.link_state = LinkState::Connecting;
    state.visit.peer_label = "your phone, through your server";
    phone.route.reset();
    phone.phone_mismatch = false;
    RelayPairing pairing{server, code.meeting_id, phone.relay_code_wait, phone.relay_dial};
    start_worker(state, [pairing = std::move(pairing), attempt = connect_attempt_for(state)]() mutable {
        relay_pairing_thread(std::move(pairing), std::move(attempt));
    });
    ui_open(state, "connect");
}

void close_pairing_listener(AppState& state) {
    // The shutdown is what wakes the worker waiting at the relay; closing this handle alone would
    // leave its own descriptor open. The handle is moved out, so a second call finds nothing to
    // end.
    if (auto listener = std::move(state.phone.pairing_listener)) core::socket_shutdown(listener->fd());
    state.phone.connection_code.reset();
}

void save_remembered_phone(AppState& state) {
    // Does nothing until there is a pinned phone, an identity and a protector.
    if (!state.phone.pinned_phone_key || !state.phone.link_identity || !state.phone.protector) return;
    auto failure = save_pairing_file(*state.phone.protector, state.phone.pairing_path, *state.phone.link_identity,
                                     core::ByteView(*state.phone.pinned_phone_key), state.phone.relay_url);
    if (!failure) return;
    note_error(state, ShownText(UiText::problem_phone_not_remembered, {failure_value(*failure)}));
    // Turned off on failure, so the state does not claim a pairing that is missing on disk.
    state.phone.remember_pairing = false;
}

void load_remembered_phone(AppState& state) {
    if (!state.phone.protector) return;
    auto record = load_pairing_file(*state.phone.protector, state.phone.pairing_path);
    if (!record) return;
    // The saved key pair takes the place of the present identity, so this computer shows the same
    // key as when it was paired. A missing or unreadable file leaves everything unchanged.
    auto identity = std::make_shared<core::LinkIdentity>();
    identity->private_key = record->computer_private;
    identity->public_key = record->computer_public;
    state.phone.link_identity = std::move(identity);
    state.phone.pinned_phone_key = record->phone_key;
    state.phone.remember_pairing = true;
    // A record without a server keeps the relay address already set.
    if (!record->relay_server.empty()) state.phone.relay_url = record->relay_server;
}

void on_approval_needed(AppState& state, event::ApprovalNeeded& e) {
    if (e.generation != state.phone.link_generation) return;
    state.visit.link_state = LinkState::Approving;
    // The worker posts this before SessionReady, so the code is on view before the session
    // arrives.
    state.visit.comparison_code = e.code;
    state.visit.phone_recognized = e.recognized;
    ui_open(state, "connect");
}

void on_session_ready(AppState& state, event::SessionReady& e) {
    // The check comes first, so a late session from an abandoned attempt cannot replace the
    // current one.
    if (e.generation != state.phone.link_generation || !e.session) return;  // dropping the handle stops it
    state.visit.reconnect_until.reset();
    // The wait at the relay is over and the link runs on that socket: only the second handle goes.
    state.phone.pairing_listener.reset();
    state.phone.connection_code.reset();
    // The old session ends before the pending requests are dropped and the new one moves in, so
    // none of its answers can be matched to a reused id.
    state.visit.session.reset();
    fail_page_passkeys(state);  // request ids start again in the new session
    // Request ids start again in the new session: nothing may wait for an answer of the old one.
    drop_session_reads(state);
    state.visit.session.emplace(std::move(*e.session));
    e.session.reset();
    // Only the session of the current attempt acknowledges and pushes the visit's Outbox.
    core::adopt_browser_session(*state.visit.session);
    state.visit.live_phone_key = e.phone_key;
}

// Undoes what the attempt set up: the relay wait and its code end, the comparison code goes, and
// the link state falls back to Lost for an approved visit or Anonymous for another.
void on_connect_failed(AppState& state, event::ConnectFailed& e) {
    if (e.generation != state.phone.link_generation) return;
    close_pairing_listener(state);
    state.phone.phone_mismatch = e.wrong_phone;
    if (e.wrong_phone) ui_open(state, "connect");
    note_error(state, failure_value(e.error));
    state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
    state.visit.comparison_code.reset();
    ui_toast(state, {UiText::connecting_failed, {failure_value(e.error)}});
}

void on_relay_listener(AppState& state, event::RelayListener& e) {
    if (!e.socket) return;
    // The owner moved on while the worker was still opening its request, so close_pairing_listener
    // had no handle yet to end that wait.
    if (e.generation != state.phone.link_generation) {
        core::socket_shutdown(e.socket->fd());  // ends the retired worker's wait
        return;
    }
    state.phone.pairing_listener = std::move(e.socket);
}

// The direct search has failed by now, so the label and the route switch to the server while the
// attempt stays the same.
void on_meeting_via_server(AppState& state, event::MeetingViaServer& e) {
    if (e.generation != state.phone.link_generation) return;
    state.visit.peer_label = "your phone, through your server";
    state.phone.route = {"your server", 0};
    ui_toast(state, UiText::connecting_via_server);
}

void on_phone_found(AppState& state, event::PhoneFound& e) {
    if (e.generation != state.phone.link_generation) return;
    static constexpr std::string_view kRoutes[] = {"the local network", "the USB cable", "its hotspot"};
    auto route = kRoutes[e.kind < 3 ? e.kind : 0];
    // For kind 0 the address itself is shown; for others a phrase such as "your phone, by the USB
    // cable".
    state.visit.peer_label = e.kind == 0 ? e.address : "your phone, by " + std::string(route);
    state.phone.route = {std::string(route), e.milliseconds};
    auto parsed = parse_phone_address(e.address);
    // A loopback address says nothing about the phone to the owner, so its label is left empty,
    // while last_phone_address below keeps it and gives a later search its port.
    state.phone.last_peer_label = parsed && is_loopback_address(*parsed) ? std::string() : e.address;
    state.phone.last_phone_address = e.address;
}

void on_browsing_data_cleared(AppState& state, event::BrowsingDataCleared& e) {
    // An answer to an earlier wipe is dropped, so it cannot end the waiting for the latest one.
    if (e.clear != state.views.clear_generation) return;
    // Lowered before open_portable_after_clear, since connecting is refused while the flag is up.
    state.views.clearing_browsing_data = false;
    open_portable_after_clear(state, e.success);
    if (e.success) {
        state.views.profile_note = ShownText(UiText::profile_cleared);
    } else {
        state.views.profile_note = ShownText(UiText::profile_clear_failed);
        note_error(state, ShownText(UiText::problem_data_not_cleared));
    }
}

}  // namespace orva::desktop
