/*
 * Collects the family names fontconfig lists, drops those that count as standard, and renders the
 * rest together with the standard families and style words as one JSON text. Data runs one way,
 * from collection through filtering to quoting, and the result is kept in a function-local static,
 * so the program-wide text is built once. The control character check and the quoting share one
 * lenient UTF-8 decoder, so malformed bytes in a name still end up as ASCII-only JSON. Name
 * comparisons use ASCII-lowered copies, while the output keeps the original spelling.
 */
#include "platform/linux/fonts.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fontconfig/fontconfig.h>

#include "base/text.hpp"

namespace orva::desktop {

namespace {

// The size is written out and must follow the entries: one too many fails to compile, one too few
// leaves an empty name that would reach the "base" list. Spelling matters for the JSON only, since
// matching lowers each entry first.
constexpr std::array<std::string_view, 69> kStandardFamilies = {
    "Arial",
    "Arial Black",
    "Bahnschrift",
    "Calibri",
    "Cambria",
    "Cambria Math",
    "Candara",
    "Cascadia Code",
    "Cascadia Mono",
    "Comic Sans MS",
    "Consolas",
    "Constantia",
    "Corbel",
    "Courier New",
    "Ebrima",
    "Franklin Gothic Medium",
    "Gabriola",
    "Gadugi",
    "Georgia",
    "HoloLens MDL2 Assets",
    "Impact",
    "Ink Free",
    "Javanese Text",
    "Leelawadee UI",
    "Lucida Console",
    "Lucida Sans Unicode",
    "Malgun Gothic",
    "Marlett",
    "Microsoft Himalaya",
    "Microsoft JhengHei",
    "Microsoft New Tai Lue",
    "Microsoft PhagsPa",
    "Microsoft Sans Serif",
    "Microsoft Tai Le",
    "Microsoft YaHei",
    "Microsoft Yi Baiti",
    "MingLiU-ExtB",
    "PMingLiU-ExtB",
    "MingLiU_HKSCS-ExtB",
    "Mongolian Baiti",
    "MS Gothic",
    "MS PGothic",
    "MS UI Gothic",
    "MV Boli",
    "Myanmar Text",
    "Nirmala UI",
    "Palatino Linotype",
    "Segoe Fluent Icons",
    "Segoe MDL2 Assets",
    "Segoe Print",
    "Segoe Script",
    "Segoe UI",
    "Segoe UI Emoji",
    "Segoe UI Historic",
    "Segoe UI Symbol",
    "Segoe UI Variable",
    "SimSun",
    "NSimSun",
    "SimSun-ExtB",
    "Sitka",
    "Sylfaen",
    "Symbol",
    "Tahoma",
    "Times New Roman",
    "Trebuchet MS",
    "Verdana",
    "Webdings",
    "Wingdings",
    "Yu Gothic",
};

// Entries must be lower case, because they are compared with lowered names as they stand. The last
// seven are cut-off beginnings of semibold, semilight and semicondensed, so a family name that
// stops in mid-word still matches.
constexpr std::array<std::string_view, 25> kStyleWords = {
    "ui",     "light",     "extralight",    "semilight", "regular",  "medium",     "semibold",  "bold",    "black",
    "italic", "condensed", "semicondensed", "display",   "small",    "text",       "banner",    "heading", "subheading",
    "semib",  "semil",     "semibol",       "semilig",   "semiligh", "semiconden", "semiconde",
};

bool is_style_word(std::string_view word) {
    return std::find(kStyleWords.begin(), kStyleWords.end(), word) != kStyleWords.end();
}

/// `lower` (lower-cased) is a standard family, or one followed by style words split at single
/// blanks.
bool is_standard_family(std::string_view lower) {
    // A failed match on one family does not end the search, as a longer entry may still fit:
    // "segoe ui emoji" fails at "segoe ui" because "emoji" is no style word, then equals its own
    // entry. "segoe ui semibold italic" passes at "segoe ui", both remaining words being styles.
    for (auto family : kStandardFamilies) {
        std::string base = core::ascii_lower(family);
        if (lower == base) return true;
        // The size test comes first so that indexing the character after the base stays in range.
        // Requiring a blank there keeps "arialx" from counting as Arial.
        if (lower.size() <= base.size() || !lower.starts_with(base) || lower[base.size()] != ' ') continue;
        std::string_view rest = lower.substr(base.size() + 1);
        bool all_styles = true;
        for (std::size_t start = 0;;) {
            std::size_t blank = rest.find(' ', start);
            // Two blanks in a row give an empty word, which is no style word, so such a name does
            // not match this family.
            if (!is_style_word(rest.substr(start,
                                           blank == std::string_view::npos ? std::string_view::npos : blank - start))) {
                all_styles = false;
                break;
            }
            if (blank == std::string_view::npos) break;
            start = blank + 1;
        }
        if (all_styles) return true;
    }
    return false;
}

/// Decodes one UTF-8 character at `at`; an invalid sequence gives U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The lead byte's top bits give the length; a stray continuation byte or a lead of 0xF8 and
    // above gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is caught here, which keeps the reads below in
    // bounds.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    // The mask strips the length bits, 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3
    // A9 the lead leaves 3, and 3 << 6 | 0x29 gives U+00E9.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            // Moving on by one byte only lets the next call start at the byte that broke the
            // sequence, or before it, so a good character after a bad lead is not swallowed.
            ++at;
            return 0xFFFD;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    // These sequences are well formed bit by bit, so they are stepped over whole. The upper limit
    // also ensures that a character needs at most two UTF-16 units when quoted.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0xFFFD;
    return code;
}

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = next_code_point(text, at);
        // Testing decoded characters rather than bytes matters for 0x80..0x9F: the second byte of
        // U+00C0 (C3 80) lies in that range without being a control character.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

std::string trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string quoted_list(std::span<const std::string_view> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += font_json_quote(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string font_json_quote(std::string_view text) {
    std::string out = "\"";
    auto unit = [&](unsigned value) {
        // Six characters and the terminating zero fit, as the callers below pass at most 0xFFFF.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
        out += escaped;
    };
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = next_code_point(text, at);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 32 && c <= 126)
            out += static_cast<char>(c);
        else if (c > 0xFFFF) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(static_cast<unsigned>(c));
        }
    }
    return out + "\"";
}

std::vector<std::string> hidden_font_families(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::vector<std::string> seen_lower;
    for (const auto& name : names) {
        std::string trimmed = trim(name);
        // The emptiness test must stay ahead of front(). The limit of 100 counts bytes after
        // trimming, not characters.
        if (trimmed.empty() || trimmed.size() > 100 || trimmed.front() == '@' || has_control_character(trimmed))
            continue;
        std::string lower = core::ascii_lower(trimmed);
        if (is_standard_family(lower)) continue;
        if (std::find(seen_lower.begin(), seen_lower.end(), lower) != seen_lower.end()) continue;
        seen_lower.push_back(lower);
        out.push_back(std::move(trimmed));
    }
    // Sorting comes after removing duplicates, so the input order decides which spelling is kept
    // but not the order of the result.
    std::sort(out.begin(), out.end());
    return out;
}

std::string fonts_json(const std::vector<std::string>& hide) {
    std::vector<std::string_view> hidden(hide.begin(), hide.end());
    return "{\"hide\":" + quoted_list(hidden) + ",\"base\":" + quoted_list(kStandardFamilies) +
           ",\"styles\":" + quoted_list(kStyleWords) + "}";
}

std::vector<std::string> installed_font_families() {
    std::vector<std::string> names;
    // When fontconfig cannot start, the list is empty and the JSON is still complete, just with
    // nothing to hide.
    if (!FcInit()) return names;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // The empty pattern matches every font, and the null configuration means fontconfig's current
    // one.
    FcFontSet* fonts = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont && names.size() < kMaxFontFaces; ++i) {
            FcChar8* family = nullptr;
            // One font can carry several family names, so n counts up until fontconfig reports no
            // further value. The text belongs to the pattern and has to be copied before the set
            // is destroyed.
            for (int n = 0; names.size() < kMaxFontFaces &&
                            FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch;
                 ++n)
                names.emplace_back(reinterpret_cast<const char*>(family));
        }
        FcFontSetDestroy(fonts);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return names;
}

const std::string& installed_fonts_json() {
    // Fonts installed after the first call do not show up until the program restarts.
    static const std::string json = fonts_json(hidden_font_families(installed_font_families()));
    return json;
}

}  // namespace orva::desktop
