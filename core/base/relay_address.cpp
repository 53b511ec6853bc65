/*
 * Reads the text of a relay server address into host, port and TLS flag, and the text of a hex id
 * into 16 bytes. The address is taken apart from the outside in: total length, scheme, last colon,
 * port, and then the characters left over as the host. A text that fails at one of these steps
 * gives none, so a caller does not see a half-filled result.
 */
#include "base/relay_address.hpp"

#include "base/ports.hpp"

namespace orva::core {

namespace {

bool is_relay_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '-' || host.front() == '.') return false;
    for (char ch : host) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<RelayAddress> parse_relay_address(std::string_view text) {
    if (text.size() < 7 || text.size() > kMaxRelayAddressBytes) return std::nullopt;
    RelayAddress address;
    std::string_view authority;
    std::string_view port_text;
    if (text.starts_with("https://")) {
        address.https = true;
        authority = text.substr(8);
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            address.port = 443;
        } else {
            port_text = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
    } else if (text.starts_with("http://")) {
        authority = text.substr(7);
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        port_text = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    } else {
        return std::nullopt;
    }
    // Port 0 means not settled yet. An https address without a colon already has 443 here, so
    // parse_port is not asked to read an empty text.
    if (address.port == 0) {
        auto port = parse_port(port_text, kRelayPort);
        if (!port) return std::nullopt;
        address.port = *port;
    }
    if (!is_relay_host(authority)) return std::nullopt;
    address.host = std::string(authority);
    return address;
}

bool is_relay_address(std::string_view text) { return parse_relay_address(text).has_value(); }

std::optional<std::array<std::uint8_t, 16>> parse_hex_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int high = digit(text[2 * i]);
        int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

}  // namespace orva::core
