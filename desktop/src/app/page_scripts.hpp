// The scripts the page view runs in every page before the page's own: the cookie-banner script,
// the fingerprinting script and the form script, with the values the shell fills into them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orva::desktop {

/// The cookie-banner script as stored in the program.
std::string cookie_banner_script();

/// The form script with the tracking parameter names and prefix filled in. Only a test build
/// passes `test_hook`, which also makes the cleaning reachable as `window.__orvaCleanForTest`:
/// a page could tell this browser by it.
std::string tracking_params_script(bool test_hook = false);

/// The fingerprinting script with the fonts JSON filled in; "__ORVA_SEED__" stays, for the
/// engine to fill with the key of each document's site.
std::string fingerprint_script(std::string_view fonts_json);

/// The passkey bridge script, which defines `navigator.credentials` and `PublicKeyCredential`.
std::string passkey_bridge_script();

/// "[" then the words in double quotes (backslash escapes for quotes, backslashes and control
/// characters) joined by ",", then "]".
std::string quoted_list_text(std::span<const std::string_view> words);

}  // namespace orva::desktop
