// The page view's web-process extension. It sees every request of every frame before it is
// sent and refuses trackers, the local network outside the typed page and unconfirmed sensitive
// sites by sending the request to the internal refusal scheme; it cleans the addresses of frame
// and page documents fetched with GET; it follows each page's main-frame commits; and in every
// new document, empty frames included, it guards web sockets and puts in the fingerprinting
// script with the key of that document's site. Its settings come with its initialization data
// and later messages; its counts go back by message.
#include <cstdint>
#include <map>
#include <string>

#include <webkit2/webkit-web-extension.h>

#include "engine/fingerprint_keys.hpp"
#include "engine/request_rules.hpp"
#include "engine/webkitgtk/filter_protocol.hpp"
#include "privacy/local_guard.hpp"

namespace orva::desktop {
namespace {

namespace protocol = filter_protocol;

struct ExtensionState {
    WebKitWebExtension* extension = nullptr;
    FilterSettings settings;
    std::map<guint64, FilteredPage> pages;
    std::string fingerprint_script;
    core::Key32 fingerprint_secret;
    std::string local_grant;
    std::uint32_t blocked = 0, checked = 0, stripped = 0;
    guint flush_source = 0;
};

ExtensionState& state() {
    static ExtensionState* s = new ExtensionState();
    return *s;
}

gboolean flush_counts(gpointer) {
    auto& s = state();
    s.flush_source = 0;
    if (s.blocked == 0 && s.checked == 0 && s.stripped == 0) return G_SOURCE_REMOVE;
    GVariant* counts = g_variant_new("(uuu)", s.blocked, s.checked, s.stripped);
    s.blocked = s.checked = s.stripped = 0;
    webkit_web_extension_send_message_to_context(s.extension, webkit_user_message_new(protocol::kCountsMessage, counts),
                                                 nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

/// Counts go back in small batches rather than one message a request.
void count(std::uint32_t blocked, std::uint32_t checked, std::uint32_t stripped) {
    auto& s = state();
    s.blocked += blocked;
    s.checked += checked;
    s.stripped += stripped;
    if (!s.flush_source) s.flush_source = g_timeout_add(100, flush_counts, nullptr);
}

void apply_settings(GVariant* settings) {
    if (!settings || !g_variant_is_of_type(settings, G_VARIANT_TYPE_VARDICT)) return;
    auto& s = state();
    gboolean flag = FALSE;
    const char* text = nullptr;
    if (g_variant_lookup(settings, protocol::kTrackersOn, "b", &flag)) s.settings.trackers_on = flag;
    if (GVariant* domains = g_variant_lookup_value(settings, protocol::kTrackerDomains, G_VARIANT_TYPE_STRING_ARRAY)) {
        s.settings.lists.tracker_domains.clear();
        gsize length = 0;
        const char** names = g_variant_get_strv(domains, &length);
        for (gsize i = 0; i < length; ++i) s.settings.lists.tracker_domains.insert(names[i]);
        g_free(names);
        g_variant_unref(domains);
    }
    if (g_variant_lookup(settings, protocol::kTypedLocalHost, "&s", &text)) s.settings.typed_local_host = text;
    if (g_variant_lookup(settings, protocol::kLocalGrant, "&s", &text)) s.local_grant = text;
    if (g_variant_lookup(settings, protocol::kEndLocalRights, "b", &flag) && flag)
        for (auto& [id, page] : s.pages) page.local_rights = false;
    if (GVariant* holds = g_variant_lookup_value(settings, protocol::kSensitive, G_VARIANT_TYPE("a(sx)"))) {
        s.settings.sensitive.clear();
        GVariantIter iter;
        g_variant_iter_init(&iter, holds);
        const char* site = nullptr;
        gint64 until = 0;
        while (g_variant_iter_next(&iter, "(&sx)", &site, &until)) s.settings.sensitive.push_back({site, until});
        g_variant_unref(holds);
    }
    if (g_variant_lookup(settings, protocol::kFingerprintScript, "&s", &text)) {
        core::wipe(s.fingerprint_script);
        s.fingerprint_script = text;
    }
    if (GVariant* secret = g_variant_lookup_value(settings, protocol::kFingerprintSecret, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(secret, &length, 1));
        if (length == core::Key32::size()) s.fingerprint_secret = core::Key32(core::ByteView(bytes, length));
        g_variant_unref(secret);
    }
}

/// A plain http request allowed to reach a local host carries the grant, which the local proxy
/// asks of such requests; it is not put on encrypted requests, which the site itself would read.
void mark_local_request(WebKitURIRequest* request, const char* uri) {
    auto& s = state();
    if (s.local_grant.empty() || !g_str_has_prefix(uri, "http://")) return;
    auto host = core::request_host_of_url(uri);
    if (!host || !core::is_local_host(*host)) return;
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
        soup_message_headers_replace(headers, core::kLocalGrantHeader.data(), s.local_grant.c_str());
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    auto& s = state();
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    const char* method = webkit_uri_request_get_http_method(request);
    RequestFacts facts{uri, method ? method : "GET", request_kind_of(destination ? destination : "")};
    auto verdict = judge_request(s.settings, s.pages[webkit_web_page_get_id(page)], facts, g_get_monotonic_time());
    switch (verdict.action) {
        case RequestVerdict::Action::Go:
            count(0, 1, 0);
            mark_local_request(request, uri);
            break;
        case RequestVerdict::Action::Clean:
            count(0, 1, 1);
            webkit_uri_request_set_uri(request, verdict.cleaned.c_str());
            mark_local_request(request, verdict.cleaned.c_str());
            break;
        case RequestVerdict::Action::Refuse:
            count(verdict.tracker ? 1 : 0, 1, 0);
            if (verdict.sensitive && facts.kind == RequestKind::MainDocument)
                webkit_web_extension_send_message_to_context(s.extension,
                                                             webkit_user_message_new(protocol::kSensitiveMessage,
                                                                                     g_variant_new("(s)", uri)),
                                                             nullptr, nullptr, nullptr);
            webkit_uri_request_set_uri(request, (std::string(protocol::kRefusedScheme) + ":refused").c_str());
            break;
    }
    return FALSE;
}

/// Asked by the web socket guard of a document: may this page open a socket to `url`?
gboolean socket_allowed(const char* url, gpointer page_id) {
    auto& s = state();
    auto id = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
    auto verdict = judge_request(s.settings, s.pages[id], {url ? url : "", "GET", RequestKind::Other},
                                 g_get_monotonic_time());
    bool refused = verdict.action == RequestVerdict::Action::Refuse;
    count(refused && verdict.tracker ? 1 : 0, 1, 0);
    return refused ? FALSE : TRUE;
}

/// Wraps the document's WebSocket constructor so that every socket is judged as a request is:
/// the engine opens sockets without asking the extension. The address checked is the one
/// opened, made absolute with functions taken before the page runs.
constexpr char kSocketGuard[] = R"JS((function(allowed){
var W=self.WebSocket;if(typeof W!=='function')return;
var U=self.URL,href=Object.getOwnPropertyDescriptor(U.prototype,'href').get;
var base=Object.getOwnPropertyDescriptor(Node.prototype,'baseURI').get,doc=self.document;
var call=Function.prototype.call.bind(Function.prototype.call);
function WebSocket(url,protocols){
if(!new.target)throw new TypeError("Failed to construct 'WebSocket': Please use the 'new' operator.");
var u=call(href,new U(String(url),call(base,doc)));
if(!allowed(u))throw new DOMException('The operation is insecure.','SecurityError');
return arguments.length>1?new W(u,protocols):new W(u);}
WebSocket.prototype=W.prototype;
Object.defineProperty(W.prototype,'constructor',{value:WebSocket,writable:true,configurable:true,enumerable:false});
['CONNECTING','OPEN','CLOSING','CLOSED'].forEach(function(k){Object.defineProperty(WebSocket,k,{value:W[k],enumerable:true});});
Object.defineProperty(self,'WebSocket',{value:WebSocket,writable:true,configurable:true,enumerable:false});
}))JS";

void guard_document(WebKitWebPage* page, WebKitFrame* frame) {
    auto& s = state();
    JSCContext* context = webkit_frame_get_js_context(frame);
    if (!context) return;
    guint64 id = webkit_web_page_get_id(page);
    JSCValue* check = jsc_value_new_function(context, nullptr, G_CALLBACK(socket_allowed), GSIZE_TO_POINTER(id),
                                             nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    JSCValue* install = jsc_context_evaluate(context, kSocketGuard, -1);
    if (install && jsc_value_is_function(install)) {
        JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, check, G_TYPE_NONE);
        if (done) g_object_unref(done);
    }
    if (install) g_object_unref(install);
    g_object_unref(check);
    if (!s.fingerprint_script.empty()) {
        const char* uri = webkit_frame_get_uri(frame);
        std::string site = fingerprint_site_for(uri ? uri : "", s.pages[id].host);
        std::string script = fingerprint_script_for_site(s.fingerprint_script, s.fingerprint_secret, site);
        JSCValue* result = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
        if (result) g_object_unref(result);
        core::wipe(script);
    }
    jsc_context_clear_exception(context);
    g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    auto& s = state();
    if (webkit_frame_is_main_frame(frame)) {
        // A new main-frame document has committed: from now on its requests are the page's.
        const char* uri = webkit_frame_get_uri(frame);
        auto& known = s.pages[webkit_web_page_get_id(page)];
        bool typed_used = false;
        known = page_after_commit(s.settings, known, uri ? uri : "", typed_used);
        if (typed_used) s.settings.typed_local_host.clear();
    }
    guard_document(page, frame);
}

void on_page_gone(gpointer page_id, GObject*) { state().pages.erase(static_cast<guint64>(GPOINTER_TO_SIZE(page_id))); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    guint64 id = webkit_web_page_get_id(page);
    state().pages[id] = {};
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(id));
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::kSettingsMessage) != 0) return FALSE;
    apply_settings(webkit_user_message_get_parameters(message));
    return TRUE;
}

}  // namespace
}  // namespace orva::desktop

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    using namespace orva::desktop;
    state().extension = extension;
    apply_settings(const_cast<GVariant*>(data));
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
