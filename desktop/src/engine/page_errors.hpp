// What the page view says when a page cannot be shown: the reason a server certificate was not
// accepted, the reason a load failed, and the plain page that puts either into words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::desktop {

/// The certificate problems the TLS library reports, as its flag bits.
namespace tls_flag {
inline constexpr std::uint32_t kUnknownCa = 1 << 0;
inline constexpr std::uint32_t kBadIdentity = 1 << 1;
inline constexpr std::uint32_t kNotActivated = 1 << 2;
inline constexpr std::uint32_t kExpired = 1 << 3;
inline constexpr std::uint32_t kRevoked = 1 << 4;
inline constexpr std::uint32_t kInsecure = 1 << 5;
inline constexpr std::uint32_t kGenericError = 1 << 6;
}  // namespace tls_flag

/// The reason for a refused certificate: a wrong name first, then expiry, then withdrawal;
/// anything else (an unknown issuer, not yet valid, weak) is "not trusted".
std::string certificate_error_reason(std::uint32_t tls_flags);

/// "{site} could not prove who it is: {reason}."
std::string certificate_error_sentence(std::string_view site, std::string_view reason);

/// Why a load failed, as far as the owner needs to know.
/// Unreachable: the local proxy could not reach the site (no address for its name, or no answer).
enum class LoadFailure { Cancelled, Certificate, TimedOut, Offline, NameNotFound, Unreachable, Other };

/// The sentence for a failed load; none when nothing is to be said (cancelled, or the
/// certificate handler has spoken).
std::optional<std::string> load_failure_text(LoadFailure failure);

/// A small page that shows `sentence` (escaped) under a heading.
std::string error_page_html(std::string_view heading, std::string_view sentence);

/// A page that could not be shown: why, the site's host (possibly empty) and, for a refused
/// certificate, the reason from `certificate_error_reason`.
struct PageFailure {
    LoadFailure kind = LoadFailure::Other;
    std::string site;
    std::string reason;
};

/// The language the page view's own pages speak: the owner's, as the shell last set it.
enum class PageLanguage : std::uint8_t { English, Spanish };

/// The page the page view shows in its place: a heading for the kind, the reason in words and
/// what the owner can do, in `language`. Certificate failures offer no way around them.
std::string failure_page_html(const PageFailure& failure, PageLanguage language = PageLanguage::English);

}  // namespace orva::desktop
