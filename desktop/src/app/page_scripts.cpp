/*
 * Builds the text of the page scripts from templates embedded in the program. Two of them are
 * returned as stored; the others have their markers replaced with values, lists being turned into
 * array literals first. The functions share no state, and each call returns a fresh string.
 */
#include "app/page_scripts.hpp"

#include <cstdio>
#include <vector>

#include "app/embedded.hpp"
#include "privacy/tracking.hpp"

namespace orva::desktop {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // The search goes on after the inserted text, so a value that contains the marker is not
    // replaced again. The marker must not be empty, as an empty one would match without end.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

}  // namespace

std::string quoted_list_text(std::span<const std::string_view> words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ",";
        out += "\"";
        for (char c : words[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
        out += "\"";
    }
    return out + "]";
}

std::string cookie_banner_script() { return std::string(embedded::cookie_banner_script()); }

std::string passkey_bridge_script() { return std::string(embedded::passkey_bridge_script()); }

std::string tracking_params_script(bool test_hook) {
    std::string script(embedded::tracking_params_template());
    replace_all(script, "__ORVA_PARAMS__", quoted_list_text(core::kTrackingParams));
    std::vector<std::string_view> prefixes{core::kTrackingPrefix};
    replace_all(script, "__ORVA_PREFIXES__", quoted_list_text(prefixes));
    // Without the hook the marker is simply removed.
    replace_all(script, "/*__ORVA_TEST_HOOK__*/", test_hook ? "window.__orvaCleanForTest = clean;" : "");
    return script;
}

std::string fingerprint_script(std::string_view fonts_json) {
    std::string script(embedded::fingerprint_template());
    // The fonts go in unchanged, so the caller must pass text that is already valid JSON.
    replace_all(script, "__ORVA_FONTS__", fonts_json);
    return script;
}

}  // namespace orva::desktop
