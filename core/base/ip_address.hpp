// IPv4 and IPv6 addresses as plain values: parsing the usual text forms, printing the canonical
// one, and turning them into socket addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace orva::core {

/// One IPv4 or IPv6 address. An IPv4 address keeps its 4 bytes in `bytes[0..4)`.
struct IpAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v4_from(const std::uint8_t* four);
    static IpAddress v6_from(const std::uint8_t* sixteen);

    bool operator==(const IpAddress&) const = default;
};

/// The address written in `text` (dotted decimal without leading zeros, or an IPv6 text
/// without brackets or zone); none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

/// The canonical text form: dotted decimal, or RFC 5952 IPv6 (lower case, "::" shortening).
std::string ip_address_text(const IpAddress& address);

/// The socket address of `address` and `port`, with its length.
socklen_t make_socket_address(const IpAddress& address, std::uint16_t port, sockaddr_storage& out);

/// The address and port of an AF_INET or AF_INET6 socket address; none for other families.
std::optional<std::pair<IpAddress, std::uint16_t>> from_socket_address(const sockaddr_storage& address);

}  // namespace orva::core
