// JSON text for the UI page's scripts: strings and values that are safe inside a page script.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orva::desktop {

/// A JSON string literal, quotes included, that is also safe inside a page script: "<", U+2028 and
/// U+2029 and every control character are written as \uXXXX, nothing else is escaped but `"`
/// and `\`; a byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

/// "[" + the items joined with "," + "]"; the items go in unchanged.
std::string json_list(std::span<const std::string> items);

/// The value as compact JSON text that is safe inside a page script: "<", U+2028 and U+2029 in
/// its strings are written as \uXXXX, and a byte that is not part of well-formed UTF-8 becomes
/// U+FFFD. Object keys keep their order.
std::string script_json(const nlohmann::ordered_json& value);

}  // namespace orva::desktop
