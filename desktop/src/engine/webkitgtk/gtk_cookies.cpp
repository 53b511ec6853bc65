/*
 * Translates cookies between libsoup's SoupCookie and the engine's WebCookie, and starts the
 * reading, adding and clearing of cookies and site data on a WebKit data manager. Reading and full
 * clearing are asynchronous: the caller's callback moves into a heap object that WebKit carries as
 * user data, and the finishing function takes it back into a unique_ptr, which frees it. An error
 * returned at once means that nothing was started and the callback will not run; a plain success
 * means only that the work has begun. Adding a cookie and deleting the cookies pass no callback,
 * so their success says no more than that.
 */
#include "engine/webkitgtk/gtk_cookies.hpp"

#include <memory>
#include <utility>

namespace orva::desktop {

namespace {

// Unix seconds of 1 January of the years -9999, 1 and 10000 (proleptic Gregorian, UTC).
constexpr std::int64_t kYearMinus9999 = -377'705'203'200;
// GDateTime covers the years 1 to 9999. This is the first second it can hold, and the next
// constant is the first one past its end, so that one is compared with "<".
constexpr std::int64_t kYear1 = -62'135'596'800;
constexpr std::int64_t kYear10000 = 253'402'300'800;

// A string_view must not be built from a null pointer, so a null text becomes an empty view.
std::string_view text_of(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// Takes over the error: the message is copied out before the error is freed, so the caller must
// not touch it again.
std::string error_text(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

struct ReadCall {
    CookiesDone done;
};

void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    GError* error = nullptr;
    // The list and the cookies in it belong to the caller, hence the full free with
    // soup_cookie_free on both ways out.
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    // A null list is also how GLib writes an empty one, so the error decides, not the list: an
    // empty jar ends as an empty vector.
    if (error) {
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        call->done(std::unexpected(error_text(error, "the cookies could not be read")));
        return;
    }
    std::vector<WebCookie> cookies;
    for (GList* at = list; at; at = at->next) cookies.push_back(web_cookie_of(static_cast<SoupCookie*>(at->data)));
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    call->done(std::move(cookies));
}

struct ClearCall {
    ClearDone done;
};

void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ClearCall> call(static_cast<ClearCall*>(data));
    GError* error = nullptr;
    bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
    if (error) g_error_free(error);
    // The callback may be empty here, since clearing is useful without an answer.
    if (call->done) call->done(ok);
}

WebKitCookieManager* cookie_manager(WebKitWebsiteDataManager* data) {
    return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

}  // namespace

WebCookie web_cookie_of(SoupCookie* cookie) {
    WebCookie out;
    out.name = core::SecretString(text_of(soup_cookie_get_name(cookie)));
    out.value = core::SecretString(text_of(soup_cookie_get_value(cookie)));
    out.domain = core::SecretString(text_of(soup_cookie_get_domain(cookie)));
    out.path = core::SecretString(text_of(soup_cookie_get_path(cookie)));
    if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
        // The GDateTime still belongs to the cookie and is not released here. Second 0 is kept as
        // an expiry, -1 is not.
        std::int64_t seconds = g_date_time_to_unix(expires);
        if (seconds >= 0) out.expires = seconds;
    }
    out.secure = soup_cookie_get_secure(cookie);
    out.http_only = soup_cookie_get_http_only(cookie);
    switch (soup_cookie_get_same_site_policy(cookie)) {
        case SOUP_SAME_SITE_POLICY_NONE: out.same_site = WebCookie::SameSite::None; break;
        case SOUP_SAME_SITE_POLICY_LAX: out.same_site = WebCookie::SameSite::Lax; break;
        case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = WebCookie::SameSite::Strict; break;
        default: out.same_site = WebCookie::SameSite::Unset; break;
    }
    return out;
}

SoupCookie* soup_cookie_of(const WebCookie& cookie) {
    if (cookie.domain.empty()) return nullptr;
    // The C interface needs terminated strings, which a view does not promise, so plain copies are
    // made; the one of the value is wiped once libsoup has copied it.
    std::string name(cookie.name.view()), value(cookie.value.view()), domain(cookie.domain.view()),
        path(cookie.path.view());
    // A maximum age of -1 makes a session cookie; a usable expiry replaces that further down.
    SoupCookie* out = soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(), path.c_str(), -1);
    core::wipe(value);
    if (!out) return nullptr;
    soup_cookie_set_secure(out, cookie.secure);
    soup_cookie_set_http_only(out, cookie.http_only);
    switch (cookie.same_site) {
        case WebCookie::SameSite::Lax: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX); break;
        case WebCookie::SameSite::Strict: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT); break;
        case WebCookie::SameSite::None: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE); break;
        case WebCookie::SameSite::Unset: break;  // the engine's own default
    }
    // For example 253402300799, the last second of 9999, is set as it is, while one second more
    // leaves a session cookie.
    if (cookie.expires && *cookie.expires >= kYearMinus9999 && *cookie.expires < kYear10000) {
        // Dates before the year 1 are long past: the earliest date the engine knows is past too.
        GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires < kYear1 ? kYear1 : *cookie.expires);
        if (expires) {
            soup_cookie_set_expires(out, expires);
            // The cookie keeps its own hold on the date, so ours is given up.
            g_date_time_unref(expires);
        }
    }
    return out;
}

EngineResult<void> read_all_cookies(WebKitWebsiteDataManager* data, CookiesDone done) {
    auto* manager = cookie_manager(data);
    if (!manager) return std::unexpected("the view has no cookie manager");
    webkit_cookie_manager_get_all_cookies(manager, nullptr, on_all_cookies, new ReadCall{std::move(done)});
    return {};
}

EngineResult<void> add_one_cookie(WebKitWebsiteDataManager* data, const WebCookie& entry) {
    auto* manager = cookie_manager(data);
    if (!manager) return std::unexpected("the view has no cookie manager");
    SoupCookie* cookie = soup_cookie_of(entry);
    if (!cookie) return std::unexpected("the cookie has no domain");
    webkit_cookie_manager_add_cookie(manager, cookie, nullptr, nullptr, nullptr);
    // Adding does not take the cookie over: it stays ours to free.
    soup_cookie_free(cookie);
    return {};
}

EngineResult<void> delete_every_cookie(WebKitWebsiteDataManager* data) {
    if (!data) return std::unexpected("the view has no data manager");
    // A time span of 0 means data of whatever age, not just recent data.
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr, nullptr, nullptr);
    return {};
}

EngineResult<void> clear_all_data(WebKitWebsiteDataManager* data, ClearDone done) {
    if (!data) return std::unexpected("the view has no data manager");
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_cleared,
                                      new ClearCall{std::move(done)});
    return {};
}

}  // namespace orva::desktop
