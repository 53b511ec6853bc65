/*
 * Produces JSON text that can stand inside a page script. Single strings are quoted by the core
 * library, whole values are dumped and then escaped, and json_list joins pieces that are JSON
 * already.
 */
#include "app/script_json.hpp"

#include "base/json_string.hpp"
#include "base/text.hpp"

namespace orva::desktop {

std::string json_string(std::string_view text) { return core::json_quote(text, core::kScriptSafeJson); }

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
    // The replace handler substitutes bad UTF-8, where the default one would throw.
    auto text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Outside its strings JSON holds none of these, and the strings are well-formed UTF-8 now.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            out += "\\u003c";
        } else if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) {
            // U+2028 and U+2029 differ only in their third byte; the index then skips the two
            // bytes already used.
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace orva::desktop
