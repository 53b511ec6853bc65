#include "phone/phone_connect.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/ports.hpp"
#include "base/threads.hpp"
#include "phone/pairing_file.hpp"
#include "app/state_push.hpp"

namespace orva::desktop {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) { return core::parse_port(text, core::kPhonePort); }

void post_failed(const ConnectAttempt& attempt, std::string error, bool wrong_phone = false) {
    attempt.events.post(event::ConnectFailed{attempt.generation, std::move(error), wrong_phone});
}

}  // namespace

std::optional<PhoneAddress> parse_phone_address(std::string_view text) {
    PhoneAddress out;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        sockaddr_in6 a{};
        if (!port || inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*port);
        std::memcpy(&out.address, &a, sizeof a);
        out.length = sizeof a;
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
        out.text = "[" + std::string(buffer) + "]:" + std::to_string(*port);
        return out;
    }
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
    sockaddr_in6 a;
    std::memcpy(&a, &address.address, sizeof a);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
}

core::Result<core::Socket> connect_with_timeout(const PhoneAddress& address, std::chrono::milliseconds timeout) {
    core::Socket socket(::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return core::fail(core::CoreError::io());
    int done = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
    if (done != 0 && errno != EINPROGRESS) return core::fail(core::CoreError::io());
    if (done != 0) {
        pollfd waiting{socket.fd(), POLLOUT, 0};
        int ready;
        do ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready != 1 || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return core::fail(core::CoreError::io());
    }
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return core::fail(core::CoreError::io());
    int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

void start_session(core::Link link, ConnectAttempt attempt, bool announce) {
    if (auto pinned = check_pinned_phone(attempt.pinned, link.peer_static); !pinned) {
        core::transport_shutdown(link.transport);
        post_failed(attempt, pinned.error().display(), true);
        return;
    }
    if (announce)
        attempt.events.post(event::ApprovalNeeded{
            attempt.generation, attempt.long_code ? link.long_code : link.short_code, attempt.pinned.has_value()});
    auto phone_key = link.peer_static;
    auto started = core::start_browser_session(std::move(link), attempt.device_id, attempt.device_key, attempt.strict,
                                               attempt.long_code, attempt.journal, attempt.session_settings);
    if (!started) {
        post_failed(attempt, started.error().display());
        return;
    }
    attempt.events.post(event::SessionReady{attempt.generation,
                                            std::make_shared<core::BrowserSession>(std::move(*started)), phone_key});
}

void open_link_and_start_session(core::Socket socket, ConnectAttempt attempt) {
    auto link = core::connect_link_tcp(std::move(socket), *attempt.link_identity, attempt.link_settings);
    if (!link) {
        post_failed(attempt, link.error().display());
        return;
    }
    start_session(std::move(*link), std::move(attempt), true);
}

void find_phone_thread(PhoneAddress address, std::chrono::milliseconds timeout, ConnectAttempt attempt) {
    auto started = std::chrono::steady_clock::now();
    auto socket = connect_with_timeout(address, timeout);
    if (!socket) {
        post_failed(attempt, core::CoreError::rejected("the phone did not answer at that address").display());
        return;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    attempt.events.post(event::PhoneFound{attempt.generation, address.text, 0,
                                          static_cast<std::uint64_t>(took.count())});
    open_link_and_start_session(std::move(*socket), std::move(attempt));
}

void connect_to_phone(AppState& state, const std::optional<PhoneAddress>& address) {
    if (state.visit.link_state == LinkState::Connecting || state.visit.link_state == LinkState::Approving ||
        state.visit.link_state == LinkState::Live)
        return;
    if (state.views.clearing_browsing_data) {
        ui_toast(state, UiText::connecting_wiping);
        return;
    }
    if (!address) {
        ui_toast(state, UiText::connecting_no_address);
        return;
    }
    state.phone.link_generation += 1;
    state.visit.link_state = LinkState::Connecting;
    state.visit.peer_label = address->text;
    state.phone.phone_mismatch = false;
    state.phone.relay_via = false;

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
    auto started = core::start_detached([address = *address, timeout = state.phone.probe_timeout,
                                         attempt = std::move(attempt)]() mutable {
        find_phone_thread(std::move(address), timeout, std::move(attempt));
    });
    if (!started) {
        // No thread for the attempt: it ends before it began.
        state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
        note_error_str(state, "could not start a connection attempt");
        ui_toast(state, {UiText::connecting_failed, {core::CoreError::io().display()}});
    }
}

void save_remembered_phone(AppState& state) {
    if (!state.phone.pinned_phone_key || !state.phone.link_identity || !state.phone.protector) return;
    auto failure = save_pairing_file(*state.phone.protector, state.phone.pairing_path, *state.phone.link_identity,
                                     core::ByteView(*state.phone.pinned_phone_key), state.phone.relay_url);
    if (!failure) return;
    note_error(state, "could not remember the phone: " + *failure);
    state.phone.remember_pairing = false;
}

void load_remembered_phone(AppState& state) {
    if (!state.phone.protector) return;
    auto record = load_pairing_file(*state.phone.protector, state.phone.pairing_path);
    if (!record) return;
    auto identity = std::make_shared<core::LinkIdentity>();
    identity->private_key = record->computer_private;
    identity->public_key = record->computer_public;
    state.phone.link_identity = std::move(identity);
    state.phone.pinned_phone_key = record->phone_key;
    state.phone.remember_pairing = true;
    if (!record->relay_server.empty()) state.phone.relay_url = record->relay_server;
}

void on_approval_needed(AppState& state, event::ApprovalNeeded& e) {
    if (e.generation != state.phone.link_generation) return;
    state.visit.link_state = LinkState::Approving;
    state.visit.comparison_code = e.code;
    state.visit.phone_recognized = e.recognized;
    ui_open(state, "connect");
}

void on_session_ready(AppState& state, event::SessionReady& e) {
    if (e.generation != state.phone.link_generation || !e.session) return;  // dropping the handle stops it
    state.visit.reconnect_until.reset();
    state.visit.session.reset();
    state.visit.session.emplace(std::move(*e.session));
    e.session.reset();
    state.visit.live_phone_key = e.phone_key;
}

void on_connect_failed(AppState& state, event::ConnectFailed& e) {
    if (e.generation != state.phone.link_generation) return;
    state.phone.phone_mismatch = e.wrong_phone;
    if (e.wrong_phone) ui_open(state, "connect");
    note_error(state, e.error);
    state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
    state.visit.comparison_code.reset();
    ui_toast(state, {UiText::connecting_failed, {e.error}});
}

void on_phone_found(AppState& state, event::PhoneFound& e) {
    if (e.generation != state.phone.link_generation) return;
    state.visit.peer_label = e.address;
    auto parsed = parse_phone_address(e.address);
    state.phone.last_peer_label = parsed && is_loopback_address(*parsed) ? std::string() : e.address;
    state.phone.last_phone_address = e.address;
}

void on_browsing_data_cleared(AppState& state, event::BrowsingDataCleared& e) {
    if (e.clear != state.views.clear_generation) return;
    state.views.clearing_browsing_data = false;
    if (e.success) {
        state.views.profile_note = "cleared; this session's folder is deleted when Orva closes";
    } else {
        state.views.profile_note = "clearing failed; restart Orva to be sure";
        note_error_str(state, "browsing data could not be cleared");
    }
}

}  // namespace orva::desktop
