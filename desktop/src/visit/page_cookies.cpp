#include "visit/page_cookies.hpp"

#include <algorithm>

#include "commands/connect_commands.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kCookiesClass = 0;

bool wallet_open(const AppState& state) {
    return (state.visit.link_state == LinkState::Live || link_down_in_visit(state)) && state.visit.wallet_ready;
}

bool cookies_creation_pending(const AppState& state) {
    return state.visit.items.creation_of(WalletItem::Cookies).has_value();
}

/// Sorted by domain, then name, then path, byte by byte; equal keys keep their order.
void sort_cookies(std::vector<core::CookieEntry>& cookies) {
    std::stable_sort(cookies.begin(), cookies.end(), [](const core::CookieEntry& a, const core::CookieEntry& b) {
        if (a.domain.view() != b.domain.view()) return a.domain.view() < b.domain.view();
        if (a.name.view() != b.name.view()) return a.name.view() < b.name.view();
        return a.path.view() < b.path.view();
    });
}

void write_capture(AppState& state, std::vector<core::CookieEntry>& cookies) {
    // The record has no place for a cookie without a name, which a page can still set.
    std::erase_if(cookies, [](const core::CookieEntry& c) { return c.name.empty(); });
    sort_cookies(cookies);
    auto encoded = core::encode_cookies(cookies);
    if (!encoded) {
        note_core_error(state, encoded.error());
        return;
    }
    auto& items = state.visit.items;
    // Nothing to save: the same cookies as the Wallet's, or none while the shell holds no copy
    // of the Wallet's (an empty capture never makes or replaces the item).
    if (items.wallet_cookies ? *items.wallet_cookies == *encoded : cookies.empty()) return;
    if (!state.wallet_writer.put) return;
    auto known = items.id(WalletItem::Cookies);
    auto recorded = state.wallet_writer.put(state, known.value_or(0), kCookiesClass,
                                            wallet_item_name(WalletItem::Cookies), *encoded);
    if (!recorded) return;
    if (!known) items.creation_of(WalletItem::Cookies) = recorded->sequence;
    items.wallet_cookies = std::move(*encoded);
}

}  // namespace

core::CookieEntry cookie_entry_of(const WebCookie& cookie) {
    core::CookieEntry entry;
    entry.name = cookie.name;
    entry.value = cookie.value;
    entry.domain = cookie.domain;
    entry.path = cookie.path;
    entry.expires = cookie.expires.value_or(core::kSessionCookie);
    entry.secure = cookie.secure;
    entry.http_only = cookie.http_only;
    switch (cookie.same_site) {
        case WebCookie::SameSite::Unset: entry.same_site = 0; break;
        case WebCookie::SameSite::Lax: entry.same_site = 1; break;
        case WebCookie::SameSite::Strict: entry.same_site = 2; break;
        case WebCookie::SameSite::None: entry.same_site = 3; break;
    }
    return entry;
}

WebCookie web_cookie_of(const core::CookieEntry& entry) {
    WebCookie cookie;
    cookie.name = entry.name;
    cookie.value = entry.value;
    cookie.domain = entry.domain;
    cookie.path = entry.path;
    if (entry.expires != core::kSessionCookie) cookie.expires = entry.expires;
    cookie.secure = entry.secure;
    cookie.http_only = entry.http_only;
    switch (entry.same_site) {
        case 1: cookie.same_site = WebCookie::SameSite::Lax; break;
        case 2: cookie.same_site = WebCookie::SameSite::Strict; break;
        case 3: cookie.same_site = WebCookie::SameSite::None; break;
        default: cookie.same_site = WebCookie::SameSite::Unset; break;
    }
    return cookie;
}

void request_page_cookies(AppState& state) {
    state.views.last_cookie_read = state.now();
    if (!wallet_open(state) || cookies_creation_pending(state) || state.visit.cookie_read_pending ||
        !state.views.page_view)
        return;
    auto started = read_all_page_cookies(*state.views.page_view, state.loop_sender, state.phone.link_generation);
    if (!started) {
        note_error(state, ShownText(UiText::problem_cookies_unread, {started.error()}));
        return;
    }
    state.visit.cookie_read_pending = true;
}

void tick_cookie_read(AppState& state) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.now() - state.views.last_cookie_read);
    if (elapsed > kCookieReadInterval) request_page_cookies(state);
}

EngineResult<void> read_all_page_cookies(WebView& view, UserEventSender sender, std::uint64_t generation) {
    return view.read_cookies([sender, generation](EngineResult<std::vector<WebCookie>> answer) {
        event::PageCookies read{generation, {}};
        if (!answer) {
            read.cookies = std::unexpected(std::move(answer.error()));
        } else {
            std::size_t kept = std::min(answer->size(), core::kMaxCookies);
            read.cookies.emplace();
            read.cookies->reserve(kept);
            for (std::size_t i = 0; i < kept; ++i) read.cookies->push_back(cookie_entry_of((*answer)[i]));
        }
        sender.post(std::move(read));
    });
}

void on_page_cookies(AppState& state, event::PageCookies& e) {
    state.visit.cookie_read_pending = false;
    // An answer from before a reset or a reconnection is dropped. A reconnection keeps the
    // visit, so the flag is cleared here too, or no read would ever start again; the engine
    // answers reads in order, so no newer read's answer has come yet.
    if (e.generation != state.phone.link_generation) return;
    if (!e.cookies) {
        note_error(state, ShownText(UiText::problem_cookies_unread, {e.cookies.error()}));
        request_session_close(state);
        return;
    }
    save_page_cookies(state, std::move(*e.cookies));
}

void save_page_cookies(AppState& state, std::vector<core::CookieEntry> cookies) {
    if (wallet_open(state) && !cookies_creation_pending(state)) write_capture(state, cookies);
    // A leaving owner's last capture is written before the session is told to finish.
    request_session_close(state);
}

void restore_page_cookies(AppState& state, core::ByteView bytes) {
    auto cookies = core::decode_cookies(bytes);
    if (!cookies) {
        note_error(state, ShownText(UiText::problem_cookies_unreadable, {failure_value(cookies.error())}));
        return;
    }
    if (state.views.page_view)
        for (const auto& cookie : *cookies)
            if (auto added = state.views.page_view->add_cookie(web_cookie_of(cookie)); !added)
                note_error(state, ShownText(UiText::problem_cookie_not_applied, {added.error()}));
    // Kept as the shell encodes it, so a capture of the same cookies writes nothing.
    auto encoded = core::encode_cookies(*cookies);
    if (encoded)
        state.visit.items.wallet_cookies = std::move(*encoded);
    else
        state.visit.items.wallet_cookies.reset();
    if (state.visit.url != "about:blank" && state.views.page_view)
        state.views.page_view->run_script("location.reload()");
}

EngineResult<void> forget_anonymous_cookies(WebView& page) {
    auto deleted = page.delete_all_cookies();
    page.load_uri("about:blank");
    return deleted;
}

EngineResult<void> wipe_page_view(WebView& page, UserEventSender sender, std::uint64_t clear) {
    if (auto deleted = page.delete_all_cookies(); !deleted) return deleted;
    return page.clear_browsing_data([sender, clear](bool ok) { sender.post(event::BrowsingDataCleared{clear, ok}); });
}

EngineResult<void> clear_page_data(WebView& view) { return view.clear_browsing_data({}); }

}  // namespace orva::desktop
