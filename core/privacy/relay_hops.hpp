// The owner's two relay hops ("wallet/relay", record "ORRT1"): the address and token rules, the
// record codec and the JSON view for the UI page. Tokens are secrets: every copy is wiped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// One hop: an HTTPS proxy that accepts CONNECT with a bearer token.
struct RelayHop {
    std::string host;    // lower case, as `parse_relay_address` accepts it
    SecretString token;  // 16 to 256 of A-Z a-z 0-9 - . _ ~ + / =
    std::uint16_t port = 443;
};

/// The two hops of a route, in the order the traffic takes them.
struct RelayRoute {
    RelayHop first;
    RelayHop second;
};

/// The stored relay settings.
struct HopSettings {
    RelayHop first;
    RelayHop second;
    std::uint8_t on = 0;
};

/// Longest stored text of the record, in bytes.
inline constexpr std::size_t kMaxHopTextBytes = 300;

/// A hop from what the owner typed: the address trimmed, its trailing "/" removed, the host
/// lower-cased, port 443 when none is given; the token trimmed. Refusals: "that relay address is
/// too long", "not a relay hop address", "a relay hop must use https", "a relay hop's token is 16
/// to 256 letters, digits or -._~+/=".
Result<RelayHop> parse_hop_address(std::string_view address, std::string_view token);

/// The settings, or "the two relay hops must be different servers" when both hops have the same
/// host and port (tokens play no part).
Result<HopSettings> check_hops_differ(bool on, RelayHop first, RelayHop second);

/// "https://host", or "https://host:port" when the port is not 443.
std::string hop_address_text(const RelayHop& hop);

/// The "ORRT1" record.
Result<SecretBytes> encode_hop_settings(const HopSettings& settings);

/// The settings of an "ORRT1" record; `Format` for anything `encode_hop_settings` would not
/// have written (a stored address or token not in its canonical form included).
Result<HopSettings> decode_hop_settings(ByteView bytes);

/// One text of the record (a u16 big-endian length of at most 300, then UTF-8) and the rest.
Result<std::pair<std::string_view, ByteView>> read_short_string(ByteView bytes);

/// The hop when the stored address and token are exactly in canonical form, else `Format`.
Result<RelayHop> canonical_hop_address(std::string_view address, std::string_view token);

/// {"on":true|false,"first":"...","second":"..."}: the two canonical addresses, never a token.
std::string hop_settings_json(const HopSettings& settings);

/// The text with "\" before every "\" and every '"', wrapped in double quotes.
std::string json_escape(std::string_view text);

/// The text with every `byte` replaced by the two bytes of `replacement`.
std::string replace_byte(std::string_view text, char byte, std::string_view replacement);

/// Whether two routes differ in any host, token or port.
bool routes_differ(const RelayRoute& a, const RelayRoute& b);

}  // namespace orva::core
