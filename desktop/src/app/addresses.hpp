// The address rules of the page view and the address bar: which addresses may be shown, and what
// a typed text opens.
#pragma once

#include <string>
#include <string_view>

namespace orva::desktop {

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

}  // namespace orva::desktop
