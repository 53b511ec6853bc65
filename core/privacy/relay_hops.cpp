/*
 * Turns relay hop settings into checked values, a binary record and JSON text, and reads the
 * record back. Typed and stored hops go through the same parser, but a stored hop must also equal
 * the text that its parsed form would be written as, so each hop has one accepted spelling.
 * Decoding cuts the record into four views, builds a hop from each pair, then checks that the two
 * differ. Its refusals are folded into the format error, whatever message the parser gave.
 */
#include "privacy/relay_hops.hpp"

#include <algorithm>
#include <tuple>

#include "base/relay_address.hpp"
#include "base/text.hpp"

namespace orva::core {
namespace {

constexpr std::string_view kMagic = "ORRT1";

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

void put_text16(SecretBytes& out, std::string_view text) { put_bytes16(out, as_bytes(text)); }

}  // namespace

Result<RelayHop> parse_hop_address(std::string_view address, std::string_view token) {
    std::string_view trimmed = trim_white_space(address);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // Measured after trimming, so surrounding white space and trailing slashes do not count
    // towards the 300 bytes.
    if (trimmed.size() > kMaxHopTextBytes) return fail(CoreError::rejected("that relay address is too long"));
    auto parsed = parse_relay_address(trimmed);
    if (!parsed) return fail(CoreError::rejected("not a relay hop address"));
    if (!parsed->https) return fail(CoreError::rejected("a relay hop must use https"));
    std::string_view trimmed_token = trim_white_space(token);
    if (trimmed_token.size() < 16 || trimmed_token.size() > 256 || !std::ranges::all_of(trimmed_token, is_token_char))
        return fail(CoreError::rejected("a relay hop's token is 16 to 256 letters, digits or -._~+/="));
    // Lower-casing here lets the later host comparisons be plain byte comparisons.
    return RelayHop{ascii_lower(parsed->host), SecretString(trimmed_token), parsed->port};
}

Result<HopSettings> check_hops_differ(bool on, RelayHop first, RelayHop second) {
    // The refused hops go away here, and their tokens wipe themselves.
    if (first.host == second.host && first.port == second.port)
        return fail(CoreError::rejected("the two relay hops must be different servers"));
    return HopSettings{std::move(first), std::move(second), static_cast<std::uint8_t>(on ? 1 : 0)};
}

std::string hop_address_text(const RelayHop& hop) {
    // Leaving out 443 gives the default port a single spelling, which the canonical check depends
    // on.
    if (hop.port == 443) return "https://" + hop.host;
    return "https://" + hop.host + ":" + std::to_string(hop.port);
}

Result<SecretBytes> encode_hop_settings(const HopSettings& settings) {
    SecretBytes out;
    // Layout: the five magic bytes, one on/off byte, then first address, first token, second
    // address and second token, each behind its 16-bit length.
    put_text(out, kMagic);
    put_u8(out, settings.on);
    for (const RelayHop* hop : {&settings.first, &settings.second}) {
        std::string address = hop_address_text(*hop);
        if (address.size() > 65535 || hop->token.size() > 65535) return fail(CoreError::format());
        put_text16(out, address);
        put_text16(out, hop->token.view());
    }
    return out;
}

Result<std::pair<std::string_view, ByteView>> read_short_string(ByteView bytes) {
    if (bytes.size() < 2) return fail(CoreError::format());
    std::size_t length = get_u16(bytes.data());
    // The size is known to be at least 2, so the subtraction cannot wrap. The bytes 00 03 'a' 'b'
    // 'c' 'd' give "abc" and leave 'd' as the rest.
    if (length > kMaxHopTextBytes || bytes.size() - 2 < length) return fail(CoreError::format());
    // The view points into the caller's bytes, which must outlive it.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 2, length);
    if (!is_valid_utf8(text)) return fail(CoreError::format());
    return std::pair{text, bytes.subspan(2 + length)};
}

Result<RelayHop> canonical_hop_address(std::string_view address, std::string_view token) {
    auto hop = parse_hop_address(address, token);
    if (!hop) return fail(CoreError::format());
    // A refused hop wipes its token when it goes away.
    if (hop_address_text(*hop) != address || hop->token.view() != token) return fail(CoreError::format());
    return hop;
}

Result<HopSettings> decode_hop_settings(ByteView bytes) {
    // Six bytes are the magic and the on/off byte, which may be 0 or 1 only.
    if (bytes.size() < 6 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 5) != kMagic || bytes[5] > 1)
        return fail(CoreError::format());
    ByteView rest = bytes.subspan(6);
    std::string_view texts[4];
    // Each round takes one text off the front of what is left, so the order must match the
    // encoder's.
    for (auto& text : texts) std::tie(text, rest) = ORVA_TRY(read_short_string(rest));
    // Bytes after the fourth text are refused, as the encoder writes none.
    if (!rest.empty()) return fail(CoreError::format());
    auto first = ORVA_TRY(canonical_hop_address(texts[0], texts[1]));
    auto second = ORVA_TRY(canonical_hop_address(texts[2], texts[3]));
    auto settings = check_hops_differ(bytes[5] == 1, std::move(first), std::move(second));
    if (!settings) return fail(CoreError::format());
    return settings;
}

std::string replace_byte(std::string_view text, char byte, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == byte)
            out.append(replacement);
        else
            out.push_back(c);
    }
    return out;
}

std::string json_escape(std::string_view text) {
    // Backslashes must be doubled first; the other way round, the backslash put before a quote
    // would itself be doubled and the quote would end the string.
    return "\"" + replace_byte(replace_byte(text, '\\', "\\\\"), '"', "\\\"") + "\"";
}

std::string hop_settings_json(const HopSettings& settings) {
    return std::string("{\"on\":") + (settings.on == 1 ? "true" : "false") +
           ",\"first\":" + json_escape(hop_address_text(settings.first)) +
           ",\"second\":" + json_escape(hop_address_text(settings.second)) + "}";
}

bool routes_differ(const RelayRoute& a, const RelayRoute& b) {
    auto same = [](const RelayHop& x, const RelayHop& y) {
        return x.host == y.host && x.port == y.port && x.token == y.token;
    };
    // Position counts: the same two hops in swapped order are a different route, and
    // set_relay_route then cuts the live tunnels.
    return !same(a.first, b.first) || !same(a.second, b.second);
}

}  // namespace orva::core
