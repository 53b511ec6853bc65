// Taking the UI page's command arguments apart, reading a sign-in captured from the page, and
// filling a stored sign-in into the page on show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wallet/records.hpp"
#include "base/secret.hpp"
#include "visit/page_answers.hpp"

namespace orva::desktop {

struct AppState;

/// The parts before and after the first "|"; none without one.
std::optional<std::pair<std::string, std::string>> split_at_bar(std::string_view text);

/// The first part unchanged and the second read as a signed 32-bit decimal ("+" or "-" allowed).
std::optional<std::pair<std::string, std::int32_t>> parse_i32_field(const std::pair<std::string, std::string>& pair);

/// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// An index argument: decimal digits with at most one leading "+", up to 2^64 - 1.
std::optional<std::uint64_t> parse_index(std::string_view text);

/// The address of the index-th of the newest distinct visits (at most 8), or none.
std::optional<std::string> recent_url_at(const core::History& history, std::uint64_t index);

/// The script that reads the sign-in typed on the page: "" or "host&user&password" encoded.
const std::string& login_capture_script();

/// The script that fills the page's sign-in form; it answers 2 (user and password), 1 (password
/// only), 0 (no form), -1 (not this site or not secure) or -2 (it failed).
core::SecretString login_fill_script(std::string_view site, std::string_view user, std::string_view password);

/// The host of an address whose sign-ins and passkeys count: https, or http to this computer,
/// with a plain lower-case host name; none otherwise.
std::optional<std::string> login_site_of(std::string_view address);

/// The sign-in site of the page shown (`url`), or none.
std::optional<std::string> current_login_site(const AppState& state);

/// Fills sign-in number `argument` into the page when it belongs to the page's site, judged by
/// the address the shell holds and the page view's own; the answer arrives as `AutofillResult`.
void fill_login(AppState& state, std::string_view argument);

}  // namespace orva::desktop
