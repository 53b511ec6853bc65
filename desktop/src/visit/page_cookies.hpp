// The page view's cookies belong to the Wallet: read from the page view while the Wallet is open
// and written back as "wallet/cookies" when they changed, put into the page view when the phone
// sends them, and wiped with the rest of the page's browsing data when the visit ends.
#pragma once

#include <cstdint>
#include <vector>

#include "app/events.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// The tick reads the page's cookies when more than this many whole seconds passed since the last read.
inline constexpr std::chrono::seconds kCookieReadInterval{3};

/// A cookie of the page view as the Wallet records it, and a Wallet cookie as the page view takes
/// it; no expiry on the engine's side is the Wallet's session cookie, and a same-site rule the
/// engine does not know is left to the engine's default.
core::CookieEntry cookie_entry_of(const WebCookie& cookie);
WebCookie web_cookie_of(const core::CookieEntry& entry);

/// Stamps `last_cookie_read` and starts a read of the page view's cookies when the phone has
/// approved the visit, the Wallet is open, no read is pending and no creation of the item awaits
/// its acknowledgement.
void request_page_cookies(AppState& state);

/// The tick's share: a read when more than `kCookieReadInterval` whole seconds passed.
void tick_cookie_read(AppState& state);

/// Asks the view for all its cookies; the answer (at most the first 10,000) is posted as
/// `PageCookies` with `generation`.
EngineResult<void> read_all_page_cookies(WebView& view, UserEventSender sender, std::uint64_t generation);

/// Takes in the answer of a read: a stale one is dropped, an error noted, a list saved.
void on_page_cookies(AppState& state, event::PageCookies& e);

/// Writes the cookies as "wallet/cookies" when their sorted encoding differs from the last one
/// saved or received; then lets a pending close of a leaving owner go ahead.
void save_page_cookies(AppState& state, std::vector<core::CookieEntry> cookies);

/// Puts the cookies of a "wallet/cookies" record into the page view and reloads a shown page.
void restore_page_cookies(AppState& state, core::ByteView bytes);

/// Deletes every cookie of the page view, then sends it to "about:blank".
EngineResult<void> forget_anonymous_cookies(WebView& page);

/// Deletes every cookie of the view, then clears all its browsing data; the end is posted as
/// `BrowsingDataCleared` naming the clear `clear`.
EngineResult<void> wipe_page_view(WebView& page, UserEventSender sender, std::uint64_t clear);

/// Clears all browsing data of the view; nobody waits for the end.
EngineResult<void> clear_page_data(WebView& view);

}  // namespace orva::desktop
