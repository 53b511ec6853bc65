// JSON string literals: one writer, whose variants (the event texts, the canonical form signed
// manifests use, a literal that is safe inside a page script) are explicit options.
#pragma once

#include <string>
#include <string_view>

namespace orva::core {

/// How a JSON string literal is written. With every option off: `"` and `\` escaped, characters
/// below U+0020 as \u00XX, every other byte copied as it is.
struct JsonStyle {
    /// \b, \t, \n, \f and \r for those five controls instead of \u00XX.
    bool short_escapes = false;
    /// Every character above U+007F as \uXXXX (a surrogate pair above U+FFFF).
    bool escape_non_ascii = false;
    /// "<", U+2028 and U+2029 as \uXXXX, so the literal can stand inside a page script.
    bool script_safe = false;
    /// A byte that begins no well-formed UTF-8 character becomes U+FFFD instead of being copied.
    bool replace_invalid = false;
};

/// The canonical form signed manifests use: short escapes, nothing but printable ASCII (and
/// U+007F) left as it is.
inline constexpr JsonStyle kCanonicalJson{.short_escapes = true, .escape_non_ascii = true, .replace_invalid = true};

/// A literal for a page script: safe where the script ends at "</script>" or a line separator,
/// and always UTF-8 (the engine drops a whole script that is not).
inline constexpr JsonStyle kScriptSafeJson{.script_safe = true, .replace_invalid = true};

/// Appends the literal, its quotes included.
void append_json_string(std::string& out, std::string_view text, JsonStyle style = {});

/// The literal, its quotes included.
std::string json_quote(std::string_view text, JsonStyle style = {});

}  // namespace orva::core
