/*
 * Turns text and bytes into the forms other parts need: JSON literals for page scripts, base64,
 * addresses, file names and QR pictures. A typed address runs through trimming, scheme, white
 * space, port and label checks, and becomes a search when it passes none of the ways to an
 * address. Both base64 decoders feed one bit collector and differ in alphabet and in how they
 * treat the tail. Functions that walk text go by whole UTF-8 characters where a cut or a test
 * could otherwise split one.
 */
#include "app/util.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <qrencode.h>

#include "crypto/keys.hpp"
#include "base/text.hpp"

namespace orva::desktop {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet: "A" gives 0, "a" 26, "0" 52. Anything else gives -1, "="
// included, so padding must be cut off before decoding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// "+" and "/" are refused before the shared table is asked, since that table would accept them as
// 62 and 63.
int base64url_value(char c) {
    if (c == '-') return 62;
    if (c == '_') return 63;
    if (c == '+' || c == '/') return -1;
    return base64_value(c);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A to Z stay as they are, so the length and every offset match the input.
// address_to_url relies on this when it tests the lowered copy and cuts the original.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The text without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto ch = core::decode_utf8_char(text, start);
        if (!ch.valid || !core::is_white_space(ch.code_point)) break;
        start += ch.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        // Stray continuation bytes can make the step back land on something that is not one
        // character ending exactly at `end`. Trimming then stops instead of cutting into those
        // bytes.
        auto ch = core::decode_utf8_char(text, back);
        if (!ch.valid || back + ch.length != end || !core::is_white_space(ch.code_point)) break;
        end = back;
    }
    return text.substr(start, end - start);
}

bool contains_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto ch = core::decode_utf8_char(text, at);
        if (ch.valid && core::is_white_space(ch.code_point)) return true;
        at += ch.length;
    }
    return false;
}

/// The longest prefix of at most `limit` bytes that ends between two characters.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = 0;
    // `end` moves only after a whole character has fitted. With a limit of 4 and three-byte
    // characters, the first ends at 3 and the second would end at 6, so 3 bytes are kept.
    for (std::size_t at = 0; at < text.size();) {
        auto ch = core::decode_utf8_char(text, at);
        if (at + ch.length > limit) break;
        at += ch.length;
        end = at;
    }
    return text.substr(0, end);
}

/// Digits with at most one leading "+", valued 0 to 65535.
bool is_port_number(std::string_view text) {
    // One sign is dropped here; in "++80" the second "+" then fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value before the test is at most 65535 * 10 + 9 and
        // cannot overflow, however long the text is.
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

void ErrorRing::note(std::string line) {
    // Room is made before the new line goes in, so the ring does not grow past kLimit.
    if (lines_.size() >= kLimit) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::string json_string(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '<') {
            // Without this, "</script>" inside a string would end the script element that holds
            // it.
            out += "\\u003c";
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // A byte that starts no well-formed character is written as U+FFFD: the engine drops
            // a whole script that is not UTF-8.
            auto ch = core::decode_utf8_char(text, i);
            if (!ch.valid) out += "\xef\xbf\xbd";
            else if (ch.code_point == 0x2028) out += "\\u2028";
            else if (ch.code_point == 0x2029) out += "\\u2029";
            else out.append(text.substr(i, ch.length));
            // The loop's own ++i makes the last step: a three-byte character moves i by 2 here and
            // by 1 there.
            i += ch.length - 1;
        }
    }
    out.push_back('"');
    return out;
}

// Each item must already be JSON text, such as the result of json_string, because nothing is
// quoted or escaped here. An empty span gives "[]".
std::string json_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

std::string base64_encode(core::ByteView bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read back as four groups of six: "Man" is 77, 97, 110, which
        // gives 19, 22, 5, 46 and so "TWFu".
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, and the low four bits of the second are zero: "M" becomes
    // "TQ==". The strict decoder insists on those zeros.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

namespace {

/// Six bits per character, most significant first; false when leftover bits must be zero and
/// are not.
bool decode_sextets(std::string_view text, int (*value_of)(char), bool strict_tail, core::Bytes& out) {
    // Holds only the bits not yet written out. At most 6 are left over when the next 6 arrive, so
    // 12 bits are the most it carries.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        // `out` may already hold bytes at this point; both callers discard it on false.
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Clears the bits just written, so that after the loop `buffer` is exactly the
            // leftover tested below.
            buffer &= (1u << bits) - 1;
        }
    }
    // "TQ==" leaves four zero bits and passes. "TR==" would decode to the same byte but leaves
    // 0001, so it is refused and each byte sequence has one accepted spelling.
    if (strict_tail && bits > 0 && buffer != 0) return false;
    return true;
}

}  // namespace

std::optional<core::Bytes> base64_decode(std::string_view text) {
    // Empty text passes and gives empty bytes, which callers must tell apart from a refusal.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad > 2) return std::nullopt;
    core::Bytes out;
    // Only the padding at the end is cut off; an "=" further in reaches base64_value and is
    // refused.
    if (!decode_sextets(text.substr(0, text.size() - pad), base64_value, true, out)) return std::nullopt;
    return out;
}

std::string base64url_encode(core::ByteView bytes) {
    std::string out = base64_encode(bytes);
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::optional<core::Bytes> base64url_decode(std::string_view text) {
    // A single character over a full group carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    core::Bytes out;
    if (!decode_sextets(text, base64url_value, false, out)) return std::nullopt;
    return out;
}

bool is_loopback_authority(std::string_view rest) {
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // "http://127.0.0.1:80@evil.example/" names evil.example, not this computer.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    // An IPv6 address has colons of its own, so its host ends at "]" and not at the last colon:
    // "[::1]:8080" gives "[::1]". With no "]" the whole authority is compared and matches nothing.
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
    auto lower = lower_ascii(address);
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
        // The unsigned copy keeps the digit index in range for bytes from 0x80 up: "é" is C3 A9
        // and becomes "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (is_ascii_letter(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back(ch);
        } else if (ch == ' ') {
            // A typed "+" goes the other way and becomes "%2B", so it stays distinct from a space.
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
    auto t = trim_white_space(typed);
    if (t.empty()) return search_address("");
    auto lower = lower_ascii(t);
    // Texts with a scheme are settled before the port check, which would take the colon in
    // "https:" for the start of a port.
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
        if (!is_port_number(after.substr(0, after.find_first_of("/?#")))) return search_address(t);
    }
    if (host == "localhost" || host == "127.0.0.1") return "http://" + std::string(t);
    if (host.find('.') != std::string_view::npos) {
        // Every label between dots must be non-empty and made of ASCII letters, digits or "-".
        // "example.com." ends in an empty label and is searched for.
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

std::optional<std::string> clean_file_name(std::string_view name) {
    // Both separators count on every platform: "C:\\a\\b.txt" gives "b.txt", and a name ending in
    // a separator gives none.
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string kept;
    for (std::size_t at = 0; at < name.size();) {
        auto ch = core::decode_utf8_char(name, at);
        bool control = ch.valid && (ch.code_point < 0x20 || (ch.code_point >= 0x7F && ch.code_point <= 0x9F));
        if (!control) kept.append(name.substr(at, ch.length));
        at += ch.length;
    }
    // Trimming follows the removal of control characters, because a removed one may have hidden
    // white space at an end.
    auto text = trim_white_space(kept);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (text.size() <= 200) return std::string(text);
    auto dot = text.rfind('.');
    // A piece of more than 10 bytes after the last dot is treated as part of the name, not as an
    // extension worth keeping.
    if (dot != std::string_view::npos && text.size() - dot - 1 <= 10) {
        auto extension = text.substr(dot + 1);
        // 199 leaves one byte for the dot: with "jpeg" the stem gets at most 195 bytes, and 195 +
        // 1 + 4 is 200.
        auto stem = cut_at_boundary(text.substr(0, dot), 199 - extension.size());
        return std::string(stem) + "." + std::string(extension);
    }
    return std::string(cut_at_boundary(text, 199));
}

std::string numbered_file_name(std::string_view name, std::uint64_t n) {
    auto dot = name.rfind('.');
    auto number = " (" + std::to_string(n) + ")";
    // A leading dot does not start an extension: ".profile" becomes ".profile (2)", while
    // "a.tar.gz" becomes "a.tar (2).gz".
    if (dot != std::string_view::npos && dot != 0)
        return std::string(name.substr(0, dot)) + number + "." + std::string(name.substr(dot + 1));
    return std::string(name) + number;
}

std::optional<std::string> qr_svg_data_url(std::string_view text) {
    // The library allocates each symbol, and it must go back through QRcode_free on every way out.
    struct Free {
        void operator()(QRcode* code) const { QRcode_free(code); }
    };
    using Code = std::unique_ptr<QRcode, Free>;
    std::string data(text);
    auto encode = [&](int version, QRecLevel level) {
        // QRcode_encodeString stops at the first zero byte, so text holding one is passed with its
        // length instead.
        if (data.find('\0') != std::string::npos)
            return Code(QRcode_encodeData(static_cast<int>(data.size()),
                                          reinterpret_cast<const unsigned char*>(data.data()), version, level));
        return Code(QRcode_encodeString(data.c_str(), version, level, QR_MODE_8, 1));
    };
    // Version 0 lets the library pick the smallest version that holds the data.
    Code code = encode(0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    // A higher level is taken when the data still fits the version that level M needed.
    for (auto level : {QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
        Code higher = encode(code->version, level);
        // The library may answer with a larger version than asked for, hence the comparison.
        // Stopping here keeps the last code that fitted.
        if (!higher || higher->version != code->version) break;
        code = std::move(higher);
    }
    int s = code->width;
    // QR codes need a quiet zone of four modules on each side: a width of 21 gives a picture of
    // 29, and module 0 is drawn at 4.
    int n = s + 8;
    std::string path;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x)
            if (code->data[y * s + x] & 1) {
                path += 'M';
                path += std::to_string(x + 4);
                path += ',';
                path += std::to_string(y + 4);
                path += "h1v1h-1z";
            }
    auto side = std::to_string(n);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
                      "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
                      "\" fill=\"white\"/><path d=\"" + path + "\" fill=\"black\"/></svg>";
    return "data:image/svg+xml;base64," + base64_encode(core::as_bytes(svg));
}

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint32_t random_u32() {
    core::SecretArray<32> buffer;
    core::random_bytes(buffer.span());
    auto b = buffer.view();
    // Each byte is widened before its shift; as a plain int, a high byte shifted by 24 would run
    // into the sign bit.
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace orva::desktop
