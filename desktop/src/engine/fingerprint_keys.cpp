/*
 * Derives a site's key from the visit's secret and writes it into the script that runs in that
 * site's documents. The same secret and site name give the same key each time, so nothing has to
 * be stored per site.
 */
#include "engine/fingerprint_keys.hpp"

#include "crypto/keys.hpp"
#include "privacy/filters.hpp"

namespace orva::desktop {

core::Key32 new_fingerprint_secret() { return core::random_key32(); }

std::string fingerprint_site_key(const core::Key32& secret, std::string_view site) {
    auto mac = core::hmac_sha256(secret.view(), core::as_bytes(site));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // The high half of the byte comes first: 0xa3 becomes "a3", so 32 bytes give 64 digits.
    for (auto byte : mac) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    core::wipe(std::span<std::uint8_t>(mac));
    return out;
}

std::string fingerprint_site_for(std::string_view document_url, std::string_view page_host) {
    if (auto host = core::host_of_url(document_url)) return *host;
    return std::string(page_host);
}

std::string fingerprint_script_for_site(std::string_view script, const core::Key32& secret, std::string_view site) {
    static constexpr std::string_view kPlaceholder = "__ORVA_SEED__";
    std::string key = fingerprint_site_key(secret, site);
    std::string out;
    // A 64-digit key in place of the 13-character placeholder adds 51 characters, so this room
    // covers one replacement without growing.
    out.reserve(script.size() + 64);
    std::size_t at = 0;
    // The search resumes behind each placeholder in the source, so inserted keys are not searched.
    for (std::size_t found; (found = script.find(kPlaceholder, at)) != std::string_view::npos;
         at = found + kPlaceholder.size()) {
        out.append(script.substr(at, found - at));
        out.append(key);
    }
    out.append(script.substr(at));
    core::wipe(key);
    return out;
}

}  // namespace orva::desktop
