/*
 * Implements text helpers: hex and base32 coding, UTF-8 decoding and the functions built on it,
 * ASCII case, and lookup and quoting of names. The UTF-8 users walk the text by repeated calls of
 * decode_utf8_char, moving on by the length it returns. A malformed byte comes back as one invalid
 * unit, and each caller decides whether to keep it, replace it or refuse the text. The functions
 * share no mutable state.
 */
#include "base/text.hpp"

#include "base/json_string.hpp"

namespace orva::core {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Writes the shortest UTF-8 form and does not check its input, so the caller must pass a valid
// code point. safe_file_name does, because it passes only decoded characters or "_".
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string hex_lower(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string base32_encode(ByteView bytes) {
    std::string out;
    // Rounds up: one byte is 8 bits and needs two characters, (8 + 4) / 5 = 2.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto b : bytes) {
        // Bits already written stay in the upper part of the buffer. They do no harm, since only
        // the lowest `bits` bits still count and the mask below drops the rest.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F]);
            bits -= 5;
        }
    }
    // The last 1 to 4 bits are filled up with zeros on the right. For "f" (01100110), the loop
    // writes 01100 as "M", and the remaining 110 becomes 11000, "Y".
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        int value;
        if (ch >= 'A' && ch <= 'Z') {
            value = ch - 'A';
        } else if (ch >= '2' && ch <= '7') {
            value = ch - '2' + 26;
        } else {
            return std::nullopt;
        }
        // At most 7 bits wait from earlier characters, so with 5 new ones no more than 12 matter,
        // and 13 are kept.
        buffer = ((buffer << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    // A whole character of padding bits (5 or more) means a length that no input produces.
    if (bits >= 5) return std::nullopt;
    // Left-over bits must be zero, so that each byte string has just one accepted spelling. "MZ"
    // ends in 01 after its byte and is refused, while "MY" ends in 00.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Needs `at` to be inside the text. The length is at least 1 even on failure, so loops over the
// text always advance. An invalid result carries the raw byte as its code point, so callers must
// test `valid` first: a lone byte 0x85 would otherwise pass for the white space U+0085.
Utf8Char decode_utf8_char(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    if (first < 0x80) return {first, 1, true};
    std::size_t length;
    char32_t c;
    char32_t min;
    if ((first & 0xE0) == 0xC0) {
        length = 2, c = first & 0x1F, min = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, c = first & 0x0F, min = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, c = first & 0x07, min = 0x10000;
    } else {
        // A continuation byte without a lead byte, or a byte from 0xF8 up.
        return {first, 1, false};
    }
    if (at + length > text.size()) return {first, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {first, 1, false};
        c = (c << 6) | (next & 0x3F);
    }
    // Refuses over-long forms, values past the end of Unicode and surrogates. C0 AF decodes to
    // 0x2F, below the minimum of 0x80 for two bytes, so it cannot stand in for "/".
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {first, 1, false};
    return {c, length, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        if (!ch.valid) return false;
        at += ch.length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scans forward only, since character boundaries in malformed text are not clear from the end. The
// result is a view into `text` and is valid only as long as those bytes are.
std::string_view trim_white_space(std::string_view text) {
    // The text size means that no character to keep was found yet; a real start is always smaller.
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        Utf8Char c = decode_utf8_char(text, at);
        if (!c.valid || !is_white_space(c.code_point)) {
            if (start == text.size()) start = at;
            // Moves on with each kept character, so inner white space stays. In "  a b  " start is
            // 2 and end goes from 3 to 5, which gives "a b".
            end = at + c.length;
        }
        at += c.length;
    }
    return start == text.size() ? std::string_view() : text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// `lower` must already be in lower case, because only `text` is folded; a capital in `lower` never
// matches.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

bool is_name_char(char32_t c) {
    if (c <= 0x1F) return false;
    if (c == '/' || c == '\\') return false;
    if (c >= 0x7F && c <= 0x9F) return false;
    // This and the next two ranges are Unicode's direction controls, which can make a name display
    // in a different order from its characters.
    if (c == 0x200E || c == 0x200F) return false;
    if (c >= 0x202A && c <= 0x202E) return false;
    if (c >= 0x2066 && c <= 0x2069) return false;
    return true;
}

std::string strip_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        // Malformed bytes are copied unchanged.
        if (!(ch.valid && is_white_space(ch.code_point))) out.append(text.substr(at, ch.length));
        at += ch.length;
    }
    return out;
}

std::string safe_file_name(std::string_view text) {
    // 1. The last path component.
    auto cut = text.find_last_of("/\\");
    if (cut != std::string_view::npos) text = text.substr(cut + 1);

    // 2. Forbidden characters become "_"; a byte that is not UTF-8 counts as forbidden.
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        // Tabs, line breaks and U+0085 turn into "_" here, before the trimming, so at the ends of
        // a name they remain as underscores.
        chars.push_back(ch.valid && is_name_char(ch.code_point) ? ch.code_point : U'_');
        at += ch.length;
    }

    // 3. No leading dots; 4. no white space at either end.
    std::size_t begin = 0;
    while (begin < chars.size() && chars[begin] == U'.') ++begin;
    std::size_t end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;

    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        // 5. At most 255 bytes, cut on a character boundary.
        std::string next;
        append_utf8(next, chars[i]);
        // Stops before the character that would not fit, so no UTF-8 sequence is split.
        if (out.size() + next.size() > 255) break;
        out += next;
    }

    // 6. Nothing usable left, or a dot uncovered by the trimming.
    if (out.empty() || out.front() == '.') return "file";
    return out;
}

std::vector<std::size_t> positions_by_name(std::span<const NamedId> entries, std::string_view name,
                                           std::span<const Bytes> wanted_ids) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.name != name) continue;
        // An empty list of ids means that the name alone decides.
        bool id_matches = wanted_ids.empty();
        for (const auto& id : wanted_ids) {
            // The size test comes first because std::equal reads as many bytes from entry.id as
            // `id` has.
            if (id.size() == 16 && std::equal(id.begin(), id.end(), entry.id.begin())) {
                id_matches = true;
                // One match is enough; positions thus stay unique and ascending even when an id is
                // listed twice.
                break;
            }
        }
        if (id_matches) positions.push_back(i);
    }
    return positions;
}

std::vector<std::string> quote_names(std::span<const std::string_view> names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto name : names) out.push_back(json_quote(name));
    return out;
}

}  // namespace orva::core
