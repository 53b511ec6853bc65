/*
 * Turns a 32-byte key into 52 base32 symbols and back by passing its bits through a small buffer,
 * highest bit first. The 256 bits fill 51 symbols and leave one bit for the last. Decoding
 * forgives case, spacing and look-alike letters but insists on that exact length and ending.
 */
#include "share/protected_code.hpp"

#include <string>

#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kSymbols = 52;

/// The value of one typed symbol, or -1 when it is not one.
int symbol_value(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'I' || c == U'L') return 1;
    if (c == U'O') return 0;
    // Must come before the cast to `char`, which could turn U+0141 into "A".
    if (c > 0x7F) return -1;
    auto at = kAlphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

ProtectedCode encode_protected_code(const Key32& share_key) {
    std::string text;
    // 52 symbols and 12 dashes make 64 characters. Reserving them keeps the string from growing
    // into new memory and leaving unwiped copies of the code behind.
    text.reserve(64);
    unsigned buffer = 0;
    int bits = 0;
    std::size_t position = 0;
    auto put = [&](unsigned value) {
        if (position != 0 && position % 4 == 0) text.push_back('-');
        text.push_back(kAlphabet[value & 31]);
        ++position;
    };
    for (std::size_t i = 0; i < share_key.size(); ++i) {
        buffer = (buffer << 8) | share_key[i];
        bits += 8;
        while (bits >= 5) {
            put(buffer >> (bits - 5));
            bits -= 5;
        }
        // Drops the bits already written, so at most 4 are carried into the next byte.
        buffer &= (1u << bits) - 1;
    }
    put(buffer << (5 - bits));  // the last bit, four zero bits below it
    ProtectedCode code(text);
    wipe(text);
    return code;
}

std::optional<Key32> decode_protected_code(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Key32 key;
    std::size_t stored = 0;
    std::size_t symbols = 0;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        at += ch.length;
        if (!ch.valid) return std::nullopt;
        if (ch.code_point == U'-' || is_white_space(ch.code_point)) continue;
        int value = symbol_value(ch.code_point);
        if (value < 0 || ++symbols > kSymbols) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            if (stored == key.size()) return std::nullopt;
            key[stored++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
            bits -= 8;
            buffer &= (1u << bits) - 1;
        }
    }
    // 52 symbols bring 260 bits: 32 bytes and 4 left over, which must be zero. So the last symbol
    // can only stand for 0 or 16, "0" or "G".
    if (symbols != kSymbols || stored != key.size() || buffer != 0) return std::nullopt;
    return key;
}

}  // namespace orva::core
