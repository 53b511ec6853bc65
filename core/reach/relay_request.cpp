/*
 * Sends one HTTP/1.1 upgrade request to a relay and turns the answered socket into a raw stream.
 * `open_relay_request` connects, builds the head and writes it; `await_relay_partner` then reads
 * the answer and judges its status. `meet_at_relay` runs both in that order, while a caller that
 * needs the socket in between, as the home thread does, calls the halves itself. The write limit
 * set in the first half stays on the socket until the second half clears it.
 */
#include "reach/relay_request.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.hpp"
#include "reach/relay_signing.hpp"
#include "reach/socket_io.hpp"
#include "reach/tls_connection.hpp"

namespace orva::core {

namespace {

constexpr auto kCameTooLate = CoreError::rejected("the other device did not come to the relay in time");
constexpr auto kRefused = CoreError::rejected("the relay refused the connection");

std::string random_nonce() {
    std::array<std::uint8_t, 16> bytes;
    random_bytes(bytes);
    return hex_lower(bytes);
}

std::string host_and_port(const RelayAddress& address) { return address.host + ":" + std::to_string(address.port); }

/// The head up to and with its blank line, or the error that ended the read.
Result<std::string> read_answer_head(const Socket& socket) {
    std::string head;
    std::uint8_t byte;
    while (!head.ends_with("\r\n\r\n")) {
        // The ending is tested before the size, so a head of exactly 4,096 bytes that ends in the
        // blank line is still accepted; without that ending, the next byte is not read.
        if (head.size() >= kRelayHeadLimit) return fail(CoreError::format());
        auto n = socket_recv(socket.fd(), std::span(&byte, 1));
        if (!n) {
            // On a blocking socket an expired read limit shows up as EAGAIN, so it is reported as
            // the partner not coming rather than as a broken connection.
            if (n.error() == EAGAIN || n.error() == EWOULDBLOCK) return fail(kCameTooLate);
            return fail(CoreError::io());
        }
        if (*n == 0) return fail(CoreError::rejected("the relay closed the connection"));
        head.push_back(static_cast<char>(byte));
    }
    return head;
}

/// The three characters between the first and the second space of the status line.
Status judge_status(std::string_view head) {
    auto first = head.find(' ');
    if (first == std::string_view::npos) return fail(kRefused);
    auto rest = head.substr(first + 1);
    // "HTTP/1.1 101 Switching" leaves "101 Switching" after the first space and so "101". Without
    // a second space `find` gives npos and the whole rest is taken, which matches no status and
    // ends as refused.
    auto status = rest.substr(0, rest.find(' '));
    if (status == "101") return {};
    if (status == "401" || status == "403")
        return fail(CoreError::rejected("the relay refused this Wallet (not allowed there, or the clock is off)"));
    if (status == "408") return fail(kCameTooLate);
    if (status == "409") return fail(CoreError::rejected("this code is already in use"));
    if (status == "503") return fail(CoreError::rejected("the relay is busy"));
    return fail(kRefused);
}

}  // namespace

std::chrono::milliseconds relay_read_limit(std::chrono::milliseconds wait, std::chrono::milliseconds slack) {
    // The cap applies to the wait before the slack is added: with a slack of 5,000 ms, 60,000
    // gives 65,000 and 900,000 gives 605,000.
    return std::min(wait, kRelayLongestWait) + slack;
}

std::string relay_request_head(const RelayAddress& address, const RelayId& id, const Ed25519SigningKey* account_key,
                               std::uint64_t time, std::string_view nonce) {
    std::string head;
    if (account_key == nullptr) {
        head = "GET /v1/relay/" + relay_id_hex(id) + " HTTP/1.1\r\n";
    } else {
        // The same string is signed and written in the request line. If the two differed, the
        // signature would not cover the path the relay sees.
        std::string path = "/v1/a/" + relay_key_hash(account_key->public_key) + "/relay/" + relay_id_hex(id);
        head = "GET " + path + " HTTP/1.1\r\n";
        for (const auto& header : sign_relay_request(*account_key, "GET", path, {}, time, nonce)) {
            head += header.name;
            head += ": " + header.value + "\r\n";
        }
    }
    head += "Host: " + host_and_port(address) + "\r\n";
    // The zero length agrees with the empty body that was hashed into the signature.
    head += "Upgrade: orva-relay\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n";
    return head;
}

Result<Socket> open_relay_request(std::string_view relay_address, const RelayId& id,
                                  const Ed25519SigningKey* account_key, std::uint64_t now,
                                  const RelayDialSettings& settings) {
    auto address = parse_relay_address(relay_address);
    if (!address) return fail(CoreError::rejected("not a relay address"));
    Socket socket = address->https ? ORVA_TRY(connect_relay_tls(address->host, address->port, settings.tls,
                                                                settings.connect_limit))
                                   : ORVA_TRY(connect_relay_plain(host_and_port(*address), settings.connect_limit));
    std::string head = relay_request_head(*address, id, account_key, now, random_nonce());
    // Set before the write, so that a relay that stops reading cannot hold the send forever.
    ORVA_TRY(socket_set_write_limit(socket.fd(), settings.write_limit));
    ORVA_TRY(socket_send_all(socket.fd(), as_bytes(head)));
    return socket;
}

Status await_relay_partner(const Socket& socket, std::chrono::milliseconds wait, const RelayDialSettings& settings) {
    ORVA_TRY(socket_set_read_limit(socket.fd(), relay_read_limit(wait, settings.read_slack)));
    auto head = ORVA_TRY(read_answer_head(socket));
    if (!is_valid_utf8(head)) return fail(kRefused);
    ORVA_TRY(judge_status(head));
    // From here the stream belongs to the two devices, and a limit left over would make a long
    // silence fail as a read error.
    ORVA_TRY(socket_set_read_limit(socket.fd(), std::nullopt));
    ORVA_TRY(socket_set_write_limit(socket.fd(), std::nullopt));
    return {};
}

Result<Socket> meet_at_relay(std::string_view relay_address, const RelayId& id, const Ed25519SigningKey* account_key,
                             std::uint64_t now, std::chrono::milliseconds wait, const RelayDialSettings& settings) {
    auto socket = ORVA_TRY(open_relay_request(relay_address, id, account_key, now, settings));
    ORVA_TRY(await_relay_partner(socket, wait, settings));
    return socket;
}

}  // namespace orva::core
