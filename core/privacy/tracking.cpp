/*
 * Removes tracking parameters from http and https addresses and matches hosts against a list of
 * sensitive sites. strip_tracking_params checks eligibility, splits off fragment and query, looks
 * for a tracking parameter, and only then rebuilds the address from the parts that
 * next_kept_query_part yields. Nothing is decoded or normalised, so whatever is kept stays byte
 * for byte.
 */
#include "privacy/tracking.hpp"

#include "base/text.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxAddressBytes = 8192;

// UTF-8 continuation bytes have the top bits 10; for example 0xa9 & 0xc0 is 0x80.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

bool has_eligible_scheme(std::string_view address) {
    std::string scheme = ascii_lower(address.substr(0, 8));
    return scheme == "https://" || scheme.starts_with("http://");
}

}  // namespace

bool is_tracking_param(std::string_view part) {
    if (part.empty()) return true;
    // Without an equals sign find gives npos and the whole part is the name, so a bare gclid is
    // caught too.
    std::string_view name = part.substr(0, part.find('='));
    for (std::string_view tracking : kTrackingParams) {
        if (equals_ascii_lower(name, tracking)) return true;
    }
    // Strictly longer, so utm_ alone is kept while utm_x is removed.
    return name.size() > kTrackingPrefix.size() &&
           equals_ascii_lower(name.substr(0, kTrackingPrefix.size()), kTrackingPrefix);
}

std::optional<std::pair<std::string_view, std::size_t>> next_kept_query_part(std::string_view query, std::size_t from) {
    // The returned views point into query, which must outlive them. A last part leaves the
    // position at size + 1, and passing that back in ends the walk.
    while (from <= query.size()) {
        std::size_t end = query.find('&', from);
        if (end == std::string_view::npos) end = query.size();
        std::string_view part = query.substr(from, end - from);
        std::size_t next = end + 1;
        if (!is_tracking_param(part)) return std::pair{part, next};
        from = next;
    }
    return std::nullopt;
}

std::string collect_kept_query_parts(std::string_view query) {
    std::string kept;
    for (auto part = next_kept_query_part(query, 0); part; part = next_kept_query_part(query, part->second)) {
        // Kept parts are never empty, so an empty string here means that no part has been added
        // yet.
        if (!kept.empty()) kept.push_back('&');
        kept.append(part->first);
    }
    return kept;
}

std::optional<std::string> strip_tracking_params(std::string_view address) {
    if (address.size() < 8 || address.size() > kMaxAddressBytes) return std::nullopt;
    // Byte 8 must not fall in the middle of a character; the size test comes first because an
    // address of exactly 8 bytes has no such byte.
    if (address.size() > 8 && is_continuation_byte(address[8])) return std::nullopt;
    if (!has_eligible_scheme(address)) return std::nullopt;
    // The fragment is cut off before the question mark is sought, otherwise p#x?gclid=1 would seem
    // to have a query.
    std::size_t hash = address.find('#');
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : address.substr(hash);
    std::string_view rest = address.substr(0, hash);
    std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view base = rest.substr(0, question);
    std::string_view query = rest.substr(question + 1);

    // Most addresses carry no tracking parameter: find that out before allocating anything.
    bool any_tracking = false;
    for (std::size_t from = 0; from <= query.size() && !any_tracking;) {
        std::size_t end = query.find('&', from);
        if (end == std::string_view::npos) end = query.size();
        // Empty parts are excluded here although is_tracking_param accepts them, so a=1&&b=2 alone
        // is not rewritten.
        any_tracking = end > from && is_tracking_param(query.substr(from, end - from));
        from = end + 1;
    }
    if (!any_tracking) return std::nullopt;

    std::string kept = collect_kept_query_parts(query);
    std::string out;
    // The result is never longer than the input, so this one reservation is enough.
    out.reserve(address.size());
    out.append(base);
    // When no part is left the question mark goes as well: p?gclid=1 becomes p.
    if (!kept.empty()) {
        out.push_back('?');
        out.append(kept);
    }
    out.append(fragment);
    return out;
}

std::optional<std::string> matching_sensitive_site(std::span<const std::string> sites, std::string_view host) {
    for (const auto& site : sites) {
        if (host == site) return site;
        // The byte before the suffix must be a dot, so a.bank.example matches bank.example at
        // index 14 - 12 - 1 = 1, and xbank.example does not match.
        if (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.')
            return site;
    }
    return std::nullopt;
}

}  // namespace orva::core
