/*
 * Converts IP addresses between text, raw bytes in network order and socket structures, with
 * `IpAddress` as the value in the middle. Text without a colon goes to the strict dotted reader
 * here, text with one to `inet_pton`. Each value starts out zeroed, so an IPv4 address keeps zeros
 * in its last 12 bytes and the defaulted comparison can look at the whole array.
 */
#include "base/ip_address.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace orva::core {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress IpAddress::v4_from(const std::uint8_t* four) { return v4(four[0], four[1], four[2], four[3]); }

IpAddress IpAddress::v6_from(const std::uint8_t* sixteen) {
    IpAddress address;
    address.is_v6 = true;
    std::memcpy(address.bytes.data(), sixteen, 16);
    return address;
}

namespace {

/// Four decimal parts of 0 to 255 without leading zeros.
std::optional<IpAddress> parse_dotted_quad(std::string_view text) {
    std::uint8_t parts[4];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start,
                                            dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The count is tested before the store below, so a fifth part never lands past the end of
        // `parts`. Three digits at most keep `value` under 1000. "0" passes, "01" does not.
        if (count == 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        parts[count++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        // After a trailing dot `start` equals the text's length, where `substr` still gives an
        // empty part, so "1.2.3." is refused.
        start = dot + 1;
    }
    if (count != 4) return std::nullopt;
    return IpAddress::v4_from(parts);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    if (text.find(':') == std::string_view::npos) return parse_dotted_quad(text);
    std::string copy(text);
    // `inet_pton` stops at the first zero byte; without this check "::1", a zero byte and more
    // text would be read as "::1".
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) return IpAddress::v6_from(buffer);
    return std::nullopt;
}

std::string ip_address_text(const IpAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    return buffer;
}

socklen_t make_socket_address(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
    // Clears what is not set below, such as the IPv6 flow label and scope id.
    std::memset(&out, 0, sizeof out);
    if (address.is_v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // The address bytes are in network order already; only the port needs converting.
        std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// The IPv6 scope id is dropped, and an IPv4-mapped IPv6 address stays IPv6.
std::optional<std::pair<IpAddress, std::uint16_t>> from_socket_address(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
        return std::pair{IpAddress::v4_from(reinterpret_cast<const std::uint8_t*>(&in4->sin_addr)),
                         ntohs(in4->sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        return std::pair{IpAddress::v6_from(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr)),
                         ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

}  // namespace orva::core
