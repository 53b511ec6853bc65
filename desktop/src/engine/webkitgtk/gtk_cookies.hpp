// The cookies and browsing data of one web view's data manager, between libsoup's cookies and
// the Wallet's cookie entries.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/web_view.hpp"

namespace orva::desktop {

/// The entry for a cookie of the engine: no expiry (or one before 1970) makes a session cookie.
core::CookieEntry cookie_entry_of(SoupCookie* cookie);

/// A new cookie of the engine for the entry; an expiry outside the years 1 to 9999 that lies in
/// the future, or none, makes a session cookie. None when libsoup refuses the fields.
SoupCookie* soup_cookie_of(const core::CookieEntry& entry);

EngineResult<void> read_all_cookies(WebKitWebsiteDataManager* data, CookiesDone done);
EngineResult<void> add_one_cookie(WebKitWebsiteDataManager* data, const core::CookieEntry& entry);
EngineResult<void> delete_every_cookie(WebKitWebsiteDataManager* data);
EngineResult<void> clear_all_data(WebKitWebsiteDataManager* data, ClearDone done);

}  // namespace orva::desktop
