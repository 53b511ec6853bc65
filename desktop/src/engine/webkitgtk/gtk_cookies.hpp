// The cookies and browsing data of one web view's data manager, between libsoup's cookies and
// the engine's own.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/web_view.hpp"

namespace orva::desktop {

/// The engine's cookie for a libsoup one: no expiry (or one before 1970) makes a session cookie.
WebCookie web_cookie_of(SoupCookie* cookie);

/// A new libsoup cookie; an expiry outside the years 1 to 9999 that lies in the future, or none,
/// makes a session cookie. None when libsoup refuses the fields.
SoupCookie* soup_cookie_of(const WebCookie& cookie);

EngineResult<void> read_all_cookies(WebKitWebsiteDataManager* data, CookiesDone done);
EngineResult<void> add_one_cookie(WebKitWebsiteDataManager* data, const WebCookie& cookie);
EngineResult<void> delete_every_cookie(WebKitWebsiteDataManager* data);
EngineResult<void> clear_all_data(WebKitWebsiteDataManager* data, ClearDone done);

}  // namespace orva::desktop
