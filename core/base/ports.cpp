/*
 * Splits "address:port" texts, hands each half to its own parser and joins them again for output.
 */
#include "base/ports.hpp"

namespace orva::core {

std::optional<std::uint16_t> parse_port(std::string_view text, PortGrammar grammar) {
    auto value = read_decimal(text, 65535, grammar.digits);
    if (!value || (*value == 0 && !grammar.zero)) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<AddressAndPort> parse_address_and_port(std::string_view text, PortGrammar grammar) {
    std::string_view host;
    std::string_view port_text;
    bool bracketed = text.starts_with('[');
    if (bracketed) {
        auto close = text.find("]:");
        // The search needs "]" and ":" together, so "[::1]" without a port is refused; "[::1]:80"
        // gives "::1" and "80".
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    auto address = parse_ip_address(host);
    auto port = parse_port(port_text, grammar);
    if (!address || !port || address->is_v6 != bracketed) return std::nullopt;
    return AddressAndPort{*address, *port};
}

std::string address_and_port_text(const AddressAndPort& address) {
    std::string host = ip_address_text(address.address);
    if (address.address.is_v6) host = "[" + host + "]";
    return host + ":" + std::to_string(address.port);
}

}  // namespace orva::core
