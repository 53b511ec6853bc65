// Small text routines shared by the core and the shell: hex, strict base32, UTF-8 decoding,
// white space, ASCII case, safe file names, and three list helpers of the phone-side service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// Two lowercase hex digits per byte, high nibble first.
std::string hex_lower(ByteView bytes);

/// RFC 4648 base32 (upper-case alphabet) without "=" padding.
std::string base32_encode(ByteView bytes);

/// Strict RFC 4648 base32 without padding: upper-case alphabet only, leftover bits zero.
std::optional<Bytes> base32_decode(std::string_view text);

/// The text with every Unicode White_Space character removed.
std::string strip_whitespace(std::string_view text);

/// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

/// The text without the Unicode White_Space characters at its start and end.
std::string_view trim_white_space(std::string_view text);

/// The letter lower-cased when it is an ASCII capital; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// The text with ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

/// The text with ASCII letters upper-cased; every other byte unchanged.
std::string ascii_upper(std::string_view text);

/// True when `text`, with ASCII letters lower-cased, equals `lower`.
bool equals_ascii_lower(std::string_view text, std::string_view lower);

/// True for a code point that item names and stored file names may hold: no C0 or C1 controls,
/// no "/" or "\", no direction marks, embeddings, overrides or isolates.
bool is_name_char(char32_t c);

/// A non-empty file name of at most 255 bytes made from any offered name or path.
std::string safe_file_name(std::string_view text);

/// One decoded UTF-8 character: its code point and its length in bytes. Invalid or truncated
/// sequences decode as one byte with `valid` false.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Char decode_utf8_char(std::string_view text, std::size_t at);

/// True when the whole text is well-formed UTF-8 (no surrogates, no over-long forms).
bool is_valid_utf8(std::string_view text);

/// An entry of `positions_by_name`: a name and a 16-byte id.
struct NamedId {
    std::string_view name;
    std::array<std::uint8_t, 16> id;
};

/// Positions of the entries whose name is `name` and, when `wanted_ids` is not empty, whose id
/// equals one of the wanted ids (which must be 16 bytes to match).
std::vector<std::size_t> positions_by_name(std::span<const NamedId> entries, std::string_view name,
                                           std::span<const Bytes> wanted_ids);

/// `json_quote` of every name, in order.
std::vector<std::string> quote_names(std::span<const std::string_view> names);

}  // namespace orva::core
