// The rendezvous at the owner's relay: the HTTP/1.1 upgrade to "orva-relay" on a meeting id
// (plain or signed with the Wallet's account key), the wait for the other device, and the rules
// for the relay's answer. After the answer the socket is a raw stream to the other device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/relay_address.hpp"
#include "crypto/keys.hpp"
#include "link/transport.hpp"
#include "reach/relay_connect.hpp"
#include "reach/tls_client.hpp"

namespace orva::core {

/// The longest head of the relay's answer, blank line included.
inline constexpr std::size_t kRelayHeadLimit = 4096;
/// Waits longer than this read with the limit of this one.
inline constexpr std::chrono::milliseconds kRelayLongestWait{600'000};

/// How the relay is reached; only tests change these.
struct RelayDialSettings {
    std::chrono::milliseconds connect_limit = kRelayConnectLimit;
    /// The write limit of the request, kept until the partner has come.
    std::chrono::milliseconds write_limit{10'000};
    /// What the read limit adds to the wait for the partner.
    std::chrono::milliseconds read_slack{5'000};
    TlsClientSettings tls;
};

/// The read limit of a wait for the partner: the wait (at most 600 seconds) plus the slack.
std::chrono::milliseconds relay_read_limit(std::chrono::milliseconds wait, std::chrono::milliseconds slack);

/// The request head: "GET /v1/relay/<id> HTTP/1.1" without a key; with one,
/// "GET /v1/a/<key hash>/relay/<id> HTTP/1.1" and the four signed "x-orva-*" headers for the
/// time and nonce; then Host (always with the port), Upgrade, Connection, Content-Length and the
/// blank line, every line ending in CR LF.
std::string relay_request_head(const RelayAddress& address, const RelayId& id, const Ed25519SigningKey* account_key,
                               std::uint64_t time, std::string_view nonce);

/// Connects to the relay (TLS for an https address) and writes the request for the meeting,
/// signed when an account key is given, with a fresh random nonce and `now` (Unix seconds). The
/// socket comes back waiting at the relay, its write limit still set. Refusals: "not a relay
/// address" and those of connecting; `Io` when the request cannot be written. No socket is left
/// open on an error.
Result<Socket> open_relay_request(std::string_view relay_address, const RelayId& id,
                                  const Ed25519SigningKey* account_key, std::uint64_t now,
                                  const RelayDialSettings& settings = {});

/// Reads the relay's answer, one byte at a time so that nothing of the other device's stream is
/// taken. 101 joins (the socket's limits are cleared); every other answer is an error:
/// "the relay closed the connection", "the other device did not come to the relay in time"
/// (no answer within the read limit, or 408), "the relay refused this Wallet (not allowed there,
/// or the clock is off)" (401, 403), "this code is already in use" (409), "the relay is busy"
/// (503), "the relay refused the connection" (anything else); `Format` for a head longer than
/// 4,096 bytes, `Io` for other read errors. The socket stays with its owner.
Status await_relay_partner(const Socket& socket, std::chrono::milliseconds wait,
                           const RelayDialSettings& settings = {});

/// `open_relay_request`, then `await_relay_partner`; the joined socket, or an error with the
/// socket closed.
Result<Socket> meet_at_relay(std::string_view relay_address, const RelayId& id, const Ed25519SigningKey* account_key,
                             std::uint64_t now, std::chrono::milliseconds wait, const RelayDialSettings& settings = {});

}  // namespace orva::core
