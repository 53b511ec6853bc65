// Port numbers and "address:port" texts: one grammar per kind of text that carries a port, all
// over the one decimal reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ip_address.hpp"
#include "base/numbers.hpp"

namespace orva::core {

/// How a kind of text writes its port.
struct PortGrammar {
    DecimalGrammar digits;
    /// Whether 0 counts as a port.
    bool zero = false;
};

/// The relay server address the owner types: digits after an optional "+", 1 to 65535.
inline constexpr PortGrammar kRelayPort{{.plus_sign = true}, false};
/// The CONNECT and http targets of the local proxy: digits only, 1 to 65535.
inline constexpr PortGrammar kProxyPort{{}, false};
/// A phone's address typed by the owner: one to five digits, 1 to 65535.
inline constexpr PortGrammar kPhonePort{{.max_digits = 5}, false};
/// The port of an address typed into the address bar: digits after an optional "+", 0 to 65535.
inline constexpr PortGrammar kTypedPort{{.plus_sign = true}, true};

/// The port written in `text` under `grammar`; none when the text is not one.
std::optional<std::uint16_t> parse_port(std::string_view text, PortGrammar grammar);

/// An IP address and a port.
struct AddressAndPort {
    IpAddress address;
    std::uint16_t port = 0;
    bool operator==(const AddressAndPort&) const = default;
};

/// "a.b.c.d:port" or "[IPv6]:port" (the address as `parse_ip_address` reads it, an IPv6 address
/// only inside the brackets, an IPv4 address only outside), the port under `grammar`; none for
/// anything else (a host name, no port, an empty address).
std::optional<AddressAndPort> parse_address_and_port(std::string_view text, PortGrammar grammar);

/// The canonical text: "a.b.c.d:port" or "[IPv6]:port" with the address in `ip_address_text` form.
std::string address_and_port_text(const AddressAndPort& address);

}  // namespace orva::core
