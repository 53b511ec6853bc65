/*
 * Converts bytes to base64 text and back, in the standard and the URL alphabet. Both decoders
 * share one bit-by-bit loop and differ in the character table they pass it and in how they treat
 * padding and leftover bits. The URL encoder rewrites the standard encoder's output.
 */
#include "app/base64.hpp"

#include <cstdint>

namespace orva::desktop {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet table. "=" gives -1 like any foreign character, so padding must be
// removed before decoding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int base64url_value(char c) {
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Refused here because the standard table below would accept them.
    if (c == '+' || c == '/') return -1;
    return base64_value(c);
}

}  // namespace

std::string base64_encode(core::ByteView bytes) {
    std::string out;
    // The exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E form 0x4D616E, whose four sextets 19, 22, 5 and 46 give "TWFu".
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills 8 of the 12 bits in two characters and the last four stay zero: 4D gives
    // "TQ==". Two bytes leave two zero bits: 4D 61 gives "TWE=".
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
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Drops the bits already written, so that after the loop `buffer` holds just the
            // leftover ones for the tail check.
            buffer &= (1u << bits) - 1;
        }
    }
    // "TR" yields the byte 4D with leftover bits 0001. The strict form refuses it, so that each
    // byte string has a single accepted spelling; the other form ignores those bits.
    if (strict_tail && bits > 0 && buffer != 0) return false;
    return true;
}

}  // namespace

std::optional<core::Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Three padding characters would leave one character in the last group, and its six bits
    // cannot make a byte. A "=" anywhere but at the end fails in `decode_sextets`.
    if (pad > 2) return std::nullopt;
    core::Bytes out;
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
    // A remainder of one character holds too few bits for a byte. Padding is not accepted here,
    // since "=" has no value in this alphabet; empty text decodes to no bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    core::Bytes out;
    if (!decode_sextets(text, base64url_value, false, out)) return std::nullopt;
    return out;
}

}  // namespace orva::desktop
