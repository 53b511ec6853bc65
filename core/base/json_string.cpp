/*
 * Writes JSON string literals in one pass over the text. Bytes below 0x80 are escaped or copied
 * one at a time; from 0x80 up a whole UTF-8 character is decoded, then copied, escaped or replaced
 * as the style says.
 */
#include "base/json_string.hpp"

#include "base/text.hpp"

namespace orva::core {

namespace {

void append_unicode_escape(std::string& out, char32_t unit) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
}

/// An ASCII byte; gives false when `byte` is not one the style escapes.
bool append_ascii_escape(std::string& out, unsigned char byte, JsonStyle style) {
    switch (byte) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        default: break;
    }
    if (byte < 0x20) {
        if (style.short_escapes) {
            switch (byte) {
                case '\b': out += "\\b"; return true;
                case '\t': out += "\\t"; return true;
                case '\n': out += "\\n"; return true;
                case '\f': out += "\\f"; return true;
                case '\r': out += "\\r"; return true;
                default: break;
            }
        }
        append_unicode_escape(out, byte);
        return true;
    }
    if (byte == '<' && style.script_safe) {
        append_unicode_escape(out, byte);
        return true;
    }
    return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonStyle style) {
    out.push_back('"');
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!append_ascii_escape(out, byte, style)) out.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        Utf8Char c = decode_utf8_char(text, at);
        // This copy comes before the escaping below, so without `replace_invalid` a malformed byte
        // is written raw even under `escape_non_ascii`. Moving on by one byte lets the next one be
        // decoded afresh.
        if (!c.valid && !style.replace_invalid) {
            out.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        char32_t code = c.valid ? c.code_point : U'\uFFFD';
        std::string_view written = c.valid ? text.substr(at, c.length) : std::string_view("\xEF\xBF\xBD");
        // Replaced input advances by this length too, so it must be at least 1 for the loop to
        // end.
        at += c.length;
        if (style.escape_non_ascii) {
            if (code > 0xFFFF) {
                char32_t v = code - 0x10000;
                append_unicode_escape(out, 0xD800 + (v >> 10));
                append_unicode_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_unicode_escape(out, code);
            }
        } else if (style.script_safe && (code == 0x2028 || code == 0x2029)) {
            append_unicode_escape(out, code);
        } else {
            out.append(written);
        }
    }
    out.push_back('"');
}

std::string json_quote(std::string_view text, JsonStyle style) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text, style);
    return out;
}

}  // namespace orva::core
