// The grammar of the owner's relay server address and of 32-digit hex ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::core {

/// Longest relay address text accepted, in bytes.
inline constexpr std::size_t kMaxRelayAddressBytes = 200;

/// 16 bytes naming one meeting at the relay; written as 32 lowercase hex digits.
using RelayId = std::array<std::uint8_t, 16>;

/// A parsed relay server address: the host as typed, the port, and whether it is reached by TLS.
struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    bool https = false;

    bool operator==(const RelayAddress&) const = default;
};

/// "https://host[:port]" (port 443 when none) or "http://host:port", 7 to 200 bytes in all;
/// none for any other text.
std::optional<RelayAddress> parse_relay_address(std::string_view text);

/// Whether `parse_relay_address` accepts the text.
bool is_relay_address(std::string_view text);

/// Exactly 32 characters of "0"-"9" and "a"-"f" to 16 bytes; none otherwise.
std::optional<std::array<std::uint8_t, 16>> parse_hex_id(std::string_view text);

}  // namespace orva::core
