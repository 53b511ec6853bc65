// The keys of the fingerprinting noise: a secret drawn for each visit, and from it one key per
// site, so a site sees the same changes for the whole visit while no two sites, and no two
// visits, can match theirs up.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace orva::desktop {

/// The visit's secret: 32 bytes from the system random source. It never reaches a page.
core::Key32 new_fingerprint_secret();

/// One site's key in this visit: HMAC-SHA-256 of the site name under the visit's secret, as 64
/// lower-case hexadecimal digits. One-way: a page that learns its own key learns nothing of the
/// secret or of another site's key.
std::string fingerprint_site_key(const core::Key32& secret, std::string_view site);

/// The site whose key a document uses: the host of its own http or https address, else (an
/// empty frame, an inline document) the host of the page it belongs to.
std::string fingerprint_site_for(std::string_view document_url, std::string_view page_host);

/// The fingerprinting script for one document: every "__ORVA_SEED__" of `script` replaced by
/// the site's key.
std::string fingerprint_script_for_site(std::string_view script, const core::Key32& secret, std::string_view site);

}  // namespace orva::desktop
