// Connection codes: what the computer shows so that the phone can meet it at the owner's relay,
// in binary and "ORVA1:" text form, and the phone's acceptance of a scanned code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "base/relay_address.hpp"

namespace orva::core {

/// Seconds a freshly made code stays valid.
inline constexpr std::uint64_t kConnectionCodeLifetime = 600;

/// Longest code text `parse_connection_code` reads, after white space is removed.
inline constexpr std::size_t kMaxConnectionCodeChars = 518;

/// A relay meeting offered by a computer.
struct ConnectionCode {
    std::string server;        ///< the owner's relay server address, at most 200 bytes
    std::uint64_t expiry = 0;  ///< Unix seconds
    PublicKey32 computer_key{};
    RelayId meeting_id{};

    bool operator==(const ConnectionCode&) const = default;
};

/// "ORVA1:" followed by unpadded base32 of the binary record. `Format` when the server text is
/// longer than 200 bytes, which no valid relay address is.
Result<std::string> encode_connection_code(const ConnectionCode& code);

/// Reads a typed or scanned code (white space and letter case do not matter). The server text
/// comes back lower-cased. Refusals: "not a Orva connection code", "this connection code is
/// damaged", "this connection code names no usable server"; `Format` for a text over 518 bytes
/// or a server text that is not UTF-8.
Result<ConnectionCode> parse_connection_code(std::string_view text);

/// What the phone needs to start its relay join for an accepted code.
struct RelayJoin {
    std::string server;
    RelayId meeting_id{};
    PublicKey32 computer_key{};
    std::uint64_t accepted_at = 0;  ///< the phone's clock when it accepted the code
};

/// Starts the phone's relay join on a thread of its own and returns at once.
using StartRelayJoin = std::function<void(RelayJoin)>;

/// The phone's acceptance of a code: parses it, refuses it when it has expired at `now` ("this
/// code has expired: show a new one on the computer") or names another server than `own_server`
/// ("this code uses a different server than yours"), and otherwise hands the join to
/// `start_join`. Nothing is started for a refused code.
Status accept_connection_code(std::string_view code_text, std::string_view own_server, std::uint64_t now,
                              const StartRelayJoin& start_join);

/// The same, reading the system clock (0 before 1970).
Status accept_connection_code(std::string_view code_text, std::string_view own_server,
                              const StartRelayJoin& start_join);

}  // namespace orva::core
