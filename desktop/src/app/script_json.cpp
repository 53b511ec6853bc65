#include "app/script_json.hpp"

#include "base/text.hpp"

namespace orva::desktop {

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
            i += ch.length - 1;
        }
    }
    out.push_back('"');
    return out;
}

std::string json_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

std::string script_json(const nlohmann::ordered_json& value) {
    auto text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Outside its strings JSON holds none of these, and the strings are well-formed UTF-8 now.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            out += "\\u003c";
        } else if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace orva::desktop
