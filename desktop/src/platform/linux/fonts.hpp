// The installed font families, from fontconfig, and the fonts JSON of the fingerprinting
// script: which families to hide (every installed one that is not a standard family), the
// standard families and their style words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orva::desktop {

/// At most this many family names are collected.
inline constexpr std::size_t kMaxFontFaces = 5000;

/// The fonts JSON: made once per process, the first time it is asked for; later calls give the
/// same text (safe from any thread).
const std::string& installed_fonts_json();

/// The family names fontconfig lists (every name of every pattern), at most `kMaxFontFaces`.
std::vector<std::string> installed_font_families();

/// The families to hide among collected names: trimmed, not empty, at most 100 bytes, no
/// vertical ("@") faces or control characters, not a standard family (a standard family
/// followed by style words counts as one), each once without regard to ASCII case in its first
/// spelling; sorted by bytes.
std::vector<std::string> hidden_font_families(const std::vector<std::string>& names);

/// {"hide":[...],"base":[...],"styles":[...]} with every text quoted by `font_json_quote`.
std::string fonts_json(const std::vector<std::string>& hide);

/// A JSON string: quotes and backslashes escaped, every UTF-16 unit outside 32..126 as \uXXXX.
std::string font_json_quote(std::string_view text);

}  // namespace orva::desktop
