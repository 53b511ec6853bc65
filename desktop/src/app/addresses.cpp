/*
 * Decides which addresses the page view may show and turns typed text into an address. The address
 * bar tries its rules in order: an explicit scheme, then white space, then a port, then the shape
 * of the host, with a web search as the fallback. Both sides use the same loopback test to decide
 * whether plain http is acceptable.
 */
#include "app/addresses.hpp"

#include "base/ports.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace orva::desktop {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks whole UTF-8 characters, so white space outside ASCII is tested too. Invalid sequences are
// stepped over and do not count as white space.
bool contains_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto ch = core::decode_utf8_char(text, at);
        if (ch.valid && core::is_white_space(ch.code_point)) return true;
        at += ch.length;
    }
    return false;
}

/// Digits with at most one leading "+", valued 0 to 65535.
bool is_port_number(std::string_view text) { return core::parse_port(text, core::kTypedPort).has_value(); }

}  // namespace

bool is_loopback_authority(std::string_view rest) {
    // The authority stops at the first "/", "?" or "#", so "localhost:8080/a" gives
    // "localhost:8080", and a loopback name further on in the path has no effect.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // "http://127.0.0.1:80@evil.example/" names evil.example, not this computer.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    // An IPv6 address contains colons itself, so the host runs to the bracket: "[::1]:3000" gives
    // "[::1]". Without a closing bracket the whole text is kept and matches none of the names.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    } else {
        auto colon = authority.rfind(':');
        host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_safe_url(std::string_view address) {
    auto lower = core::ascii_lower(address);
    std::string_view text = lower;
    if (text == "about:blank") return true;
    if (text.starts_with("https://") || text.starts_with("blob:https://")) return true;
    if (text.starts_with("http://")) return is_loopback_authority(text.substr(7));
    return false;
}

std::string search_address(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(kSearchAddress);
    for (char ch : text) {
        // Made unsigned because a negative `char` would give a negative index into `digits`. "a
        // b&é" in UTF-8 becomes "a+b%26%C3%A9", and a typed "+" becomes "%2B", which keeps it
        // distinct from a space.
        auto c = static_cast<unsigned char>(ch);
        if (is_ascii_letter(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back(ch);
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string address_to_url(std::string_view typed) {
    auto t = core::trim_white_space(typed);
    if (t.empty()) return search_address("");
    // The lowered copy serves only to recognise the scheme; what is returned keeps the typed case,
    // which matters in paths.
    auto lower = core::ascii_lower(t);
    if (lower.starts_with("https://")) return std::string(t);
    if (lower.starts_with("http://")) {
        auto rest = t.substr(7);
        if (is_loopback_authority(rest)) return std::string(t);
        return "https://" + std::string(rest);
    }
    if (contains_white_space(t)) return search_address(t);
    auto host = t.substr(0, t.find_first_of("/?:#"));
    auto colon = t.find(':');
    if (colon != std::string_view::npos) {
        auto after = t.substr(colon + 1);
        // The first colon must introduce a port, which sends "mailto:x" to the search instead of
        // treating "mailto" as a host. A colon in the path is held to the same rule, so
        // "example.com/a:b" is searched as well.
        if (!is_port_number(after.substr(0, after.find_first_of("/?#")))) return search_address(t);
    }
    if (host == "localhost" || host == "127.0.0.1") return "http://" + std::string(t);
    if (host.find('.') != std::string_view::npos) {
        // Each label needs at least one character, all of them ASCII letters, digits or "-".
        // "example..com" and "example.com." contain an empty label and become searches, while
        // "3.14" passes and opens as a host.
        bool labels_ok = true;
        std::size_t start = 0;
        while (labels_ok) {
            auto dot = host.find('.', start);
            auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (label.empty()) labels_ok = false;
            for (char c : label)
                if (!is_ascii_letter(c) && !is_digit(c) && c != '-') labels_ok = false;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        if (labels_ok) return "https://" + std::string(t);
    }
    return search_address(t);
}

}  // namespace orva::desktop
