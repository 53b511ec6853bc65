// Removal of click and campaign identifiers from addresses, and matching a host against the
// owner's sensitive sites.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orva::core {

/// The tracking parameter names, compared with the lower-cased parameter name.
inline constexpr std::array<std::string_view, 32> kTrackingParams = {
    "fbclid",        "gclid",   "gclsrc",      "dclid",      "gbraid",    "wbraid",  "msclkid",    "yclid",
    "ysclid",        "twclid",  "ttclid",      "igshid",     "li_fat_id", "epik",    "rb_clickid", "srsltid",
    "wickedid",      "mc_eid",  "mc_cid",      "_hsenc",     "_hsmi",     "__hssc",  "__hstc",     "__hsfp",
    "hsctatracking", "mkt_tok", "oly_anon_id", "oly_enc_id", "vero_conv", "vero_id", "_openstat",  "__s",
};

/// Names that begin with this and are longer than it are tracking parameters too.
inline constexpr std::string_view kTrackingPrefix = "utm_";

/// The http or https address without its tracking parameters; none when the address is not
/// eligible (scheme, at most 8192 bytes) or carries no tracking parameter.
std::optional<std::string> strip_tracking_params(std::string_view address);

/// True when one query part (the text between two "&") is to be removed.
bool is_tracking_param(std::string_view part);

/// The first kept query part at or after `from` in `query`, and where the walk goes on; none
/// when no part is left. Empty and tracking parts are skipped.
std::optional<std::pair<std::string_view, std::size_t>> next_kept_query_part(std::string_view query, std::size_t from);

/// The kept parts of the query joined with "&", in their order.
std::string collect_kept_query_parts(std::string_view query);

/// The first sensitive-site entry that the host equals or is a subdomain of.
std::optional<std::string> matching_sensitive_site(std::span<const std::string> sites, std::string_view host);

}  // namespace orva::core
