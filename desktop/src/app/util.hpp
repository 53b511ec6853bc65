// The shell's small routines: the error ring, script-safe JSON strings, base64, the address-bar
// rules, file names and QR pictures. Everything but the ring is a pure function.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::desktop {

/// The last 20 internal failures, oldest first; the 21st line drops the oldest.
class ErrorRing {
public:
    static constexpr std::size_t kLimit = 20;
    void note(std::string line);
    const std::deque<std::string>& lines() const { return lines_; }

private:
    std::deque<std::string> lines_;
};

/// A JSON string literal, quotes included, that is also safe inside a page script: "<", U+2028 and
/// U+2029 and every control character are written as \uXXXX, nothing else is escaped but `"`
/// and `\`; a byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

/// "[" + the items joined with "," + "]"; the items go in unchanged.
std::string json_list(std::span<const std::string> items);

/// RFC 4648 base64 with "=" padding.
std::string base64_encode(core::ByteView bytes);
/// Strict standard base64: length a multiple of 4, at most two "=", leftover bits zero.
std::optional<core::Bytes> base64_decode(std::string_view text);
/// URL-safe base64 without padding.
std::string base64url_encode(core::ByteView bytes);
/// URL-safe base64 without padding; the leftover bits of the last group are ignored.
std::optional<core::Bytes> base64url_decode(std::string_view text);

/// Whether the text after "http://" names this computer ("localhost", "127.0.0.1" or "[::1]",
/// compared exactly). An authority holding user information ("@") is never loopback.
bool is_loopback_authority(std::string_view rest);

/// Whether the page view may show the address: "about:blank", https, blob of https, or http to
/// this computer.
bool is_safe_url(std::string_view address);

/// The query address of the web search the address bar falls back to; it ends with "?q=".
inline constexpr std::string_view kSearchAddress = "https://duckduckgo.com/html/?q=";

/// The search address followed by the text, form-encoded byte by byte.
std::string search_address(std::string_view text);

/// What the address bar opens for a typed text: https kept, http only for this computer, a bare
/// host gets "https://", anything else becomes a search.
std::string address_to_url(std::string_view typed);

/// A name that came from outside made safe to keep: last path component, no control characters,
/// trimmed, no leading dots, at most 200 bytes; none when nothing is left.
std::optional<std::string> clean_file_name(std::string_view name);

/// "stem (n).ext", or "name (n)" when the name has no "." after its first character.
std::string numbered_file_name(std::string_view name, std::uint64_t n);

/// The text as a QR code (level M, raised when it still fits the same version) in an SVG image, as
/// a "data:image/svg+xml;base64," address; none when the text does not fit a QR code.
std::optional<std::string> qr_svg_data_url(std::string_view text);

/// Seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now();

/// A number from the system random source (the first four of 32 random bytes, little-endian).
std::uint32_t random_u32();

}  // namespace orva::desktop
