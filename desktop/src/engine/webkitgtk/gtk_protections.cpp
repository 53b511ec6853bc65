/*
 * Connects one PageProtections record to a WebKitGTK context, view and user content manager.
 * Construction installs the policies, scripts and signal handlers; later changes go to running web
 * processes as messages holding just the changed settings, while a process that starts later gets
 * the full set from settings(). In the other direction, signal handlers turn counts, held
 * addresses, load failures and permission requests into counters and callbacks on the shared
 * record. The commit and load events also keep the state that permission decisions rest on.
 */
#include "engine/webkitgtk/gtk_protections.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include <webkit2/webkit2.h>

#include "crypto/keys.hpp"
#include "engine/page_errors.hpp"
#include "engine/webkitgtk/filter_protocol.hpp"
#include "privacy/filters.hpp"

namespace orva::desktop {

namespace protocol = filter_protocol;

// Follows the link to the running executable, so the result does not depend on the working
// directory: a program at /opt/app/orva gives /opt/app/orva-web-extension. The path is empty when
// the link cannot be read.
std::filesystem::path page_extension_folder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path() / "orva-web-extension";
}

namespace {

/// The engine's id of the script last added through a slot, so a replacement removes it first.
struct ScriptSlot {
    // The slot owns the reference that webkit_user_script_new returned, until replace or the
    // destructor releases it.
    WebKitUserScript* script = nullptr;
};

// Answers a request to the refused scheme with an empty 403. The Access-Control-Allow-Origin
// header lets a cross-origin fetch without credentials see that status instead of failing its CORS
// check.
void answer_refused(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 403, protocol::kRefusedReason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    // The response takes over the headers, so just the response and the stream are released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

// Sorts a GError into the kinds of failure the shell distinguishes. Domain and code are compared
// together because a code has a meaning only within its domain. A missing error and one that
// matches nothing both become Other.
LoadFailure classify_failure(const GError* error) {
    if (!error) return LoadFailure::Other;
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
        return LoadFailure::Cancelled;
    // The shell's own refusals and downloads end a load through the policy.
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) return LoadFailure::Cancelled;
    if (error->domain == G_TLS_ERROR) return LoadFailure::Certificate;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CANCELLED: return LoadFailure::Cancelled;
            case G_IO_ERROR_TIMED_OUT: return LoadFailure::TimedOut;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE: return LoadFailure::Offline;
            default: break;
        }
    }
    if (error->domain == G_RESOLVER_ERROR && error->code == G_RESOLVER_ERROR_NOT_FOUND)
        return LoadFailure::NameNotFound;
    return LoadFailure::Other;
}

// Holds a reference on the context, view and content manager, so they stay valid until the
// destructor has finished with them. The record points back here through shared_->backend, which
// is how the apply methods are reached. Access to typed_local_host goes through its mutex.
class GtkProtections : public ProtectionsBackend {
public:
    GtkProtections(WebKitWebContext* context, WebKitWebView* view, WebKitUserContentManager* content,
                   std::shared_ptr<PageProtections> shared)
        : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))),
          view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
          content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
          shared_(std::move(shared)) {
        shared_->backend = this;
        auto folder = page_extension_folder();
        std::error_code error;
        if (folder.empty() || !std::filesystem::is_directory(folder, error))
            fail("tracker blocking not installed (the page filter is missing beside the program)");
        else {
            // WebKit uses this folder when it launches a web process, so it has to be set before
            // the view loads anything.
            webkit_web_context_set_web_extensions_directory(context_, folder.c_str());
            // From now on the proxy serves plain http to a local host only for the requests the
            // filter lets through for the page that holds the rights.
            std::array<std::uint8_t, 16> bytes;
            core::random_bytes(bytes);
            static constexpr char kHex[] = "0123456789abcdef";
            // A byte becomes two lower-case digits, high half first: 0x3f adds '3' and then 'f',
            // so the 16 bytes make a token of 32 characters.
            for (auto byte : bytes) {
                local_grant_.push_back(kHex[byte >> 4]);
                local_grant_.push_back(kHex[byte & 15]);
            }
            std::lock_guard lock(shared_->typed_local_host->mutex);
            shared_->typed_local_host->grant_token = local_grant_;
        }
        // Comes after the token is made, because settings() copies local_grant_ into the
        // dictionary.
        webkit_web_context_set_web_extensions_initialization_user_data(context_, settings());
        webkit_web_context_register_uri_scheme(context_, protocol::kRefusedScheme, answer_refused, nullptr, nullptr);
        // Marked secure, the scheme is not blocked as mixed content on https pages; CORS-enabled,
        // it can be the target of cross-origin requests.
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, protocol::kRefusedScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, protocol::kRefusedScheme);
        // Pages restored from the back-forward cache would come back without a commit the
        // filter sees, with the rights and host of the page left.
        webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
        // The microphone and camera exist for pages only so that a grant can let one use them.
        webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view_), TRUE);
        set_cookie_policy(shared_->trackers_on);

        // The handlers receive this as a plain pointer that keeps nothing alive; the destructor
        // finds them again by that same pointer.
        g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(on_initialize), this);
        g_signal_connect(context_, "user-message-received", G_CALLBACK(on_message), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);

        // A script that cannot be installed is reported through fail, and the ones after it are
        // still tried.
        if (!shared_->tracking_params_script.empty()) {
            if (auto added = replace(tracking_slot_, shared_->tracking_params_script); !added)
                fail("form tracking-parameter script not installed (" + added.error() + ")");
        }
        if (shared_->banner_script) {
            if (auto added = replace(banner_slot_, shared_->banner_script); !added)
                fail("cookie-banner handling not installed (" + added.error() + ")");
        }
        if (!shared_->passkey_script.empty()) {
            if (auto added = replace(passkey_slot_, shared_->passkey_script); !added)
                fail("passkeys not installed (" + added.error() + ")");
        }
    }

    ~GtkProtections() override {
        // The back pointer, and the token below, are cleared only while they are still this
        // object's own. A newer backend attached to the same record keeps what it has set.
        if (shared_->backend == this) shared_->backend = nullptr;
        {
            std::lock_guard lock(shared_->typed_local_host->mutex);
            if (shared_->typed_local_host->grant_token == local_grant_) shared_->typed_local_host->grant_token.clear();
        }
        // Disconnected before the references are dropped: the context and view may live on with
        // another owner, and a later signal would reach a destroyed object.
        g_signal_handlers_disconnect_matched(context_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        for (auto* slot : {&tracking_slot_, &banner_slot_, &passkey_slot_})
            if (slot->script) webkit_user_script_unref(slot->script);
        g_object_unref(content_);
        g_object_unref(view_);
        g_object_unref(context_);
    }

    // Tracker blocking has two halves that must change together: the filter in the web processes,
    // told by message, and the cookie policy of the data manager.
    void apply_tracker_blocking(bool on) override {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, protocol::kTrackersOn, "b", on);
        send(g_variant_dict_end(&dict));
        set_cookie_policy(on);
    }

    EngineResult<void> apply_banner_script(const std::optional<std::string>& script) override {
        return replace(banner_slot_, script);
    }

    void apply_fingerprinting() override {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        add_fingerprinting(dict);
        send(g_variant_dict_end(&dict));
    }

    // Builds the whole list anew from sensitive_holds() on each call instead of sending what
    // changed.
    void apply_sensitive_sites() override {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        add_sensitive(dict);
        send(g_variant_dict_end(&dict));
    }

    // This key is not part of settings(), so it reaches the web processes running now and not
    // those started later.
    void end_local_rights() override {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, protocol::kEndLocalRights, "b", TRUE);
        send(g_variant_dict_end(&dict));
    }

private:
    // Reports and returns without throwing, so construction goes on with the protections that can
    // still be installed.
    void fail(const std::string& text) {
        if (shared_->on_failure) shared_->on_failure(text);
    }

    // Takes over the floating variant from g_variant_dict_end, so callers do not release it. The
    // message goes to extensions that are already running; on_initialize covers processes that
    // start afterwards.
    void send(GVariant* settings) {
        webkit_web_context_send_message_to_all_extensions(context_, webkit_user_message_new(protocol::kSettingsMessage,
                                                                                            settings));
    }

    void add_fingerprinting(GVariantDict& dict) {
        g_variant_dict_insert(&dict, protocol::kFingerprintScript, "s",
                              shared_->fingerprint_script ? shared_->fingerprint_script->c_str() : "");
        // Sent as a byte array because raw bytes may contain zeros or invalid UTF-8, which a
        // string variant cannot hold. The variant copies them.
        const auto& secret = shared_->fingerprint_secret;
        g_variant_dict_insert_value(&dict, protocol::kFingerprintSecret,
                                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1));
    }

    void add_sensitive(GVariantDict& dict) {
        GVariantBuilder holds;
        g_variant_builder_init(&holds, G_VARIANT_TYPE("a(sx)"));
        // Without a callback the array is still sent, with no entries. In the loop the cast to
        // gint64 is needed because "x" reads exactly 64 bits from the variadic arguments.
        if (shared_->sensitive_holds)
            for (const auto& hold : shared_->sensitive_holds())
                g_variant_builder_add(&holds, "(sx)", hold.site.c_str(), static_cast<gint64>(hold.confirmed_until_us));
        g_variant_dict_insert_value(&dict, protocol::kSensitive, g_variant_builder_end(&holds));
    }

    /// Everything a new web process needs to know.
    GVariant* settings() {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, protocol::kTrackersOn, "b", shared_->trackers_on);
        // The vector borrows its pointers from the shared lists. g_variant_new_strv copies the
        // strings, and the explicit length makes a closing null entry unnecessary.
        std::vector<const char*> domains;
        for (const auto& domain : shared_->lists->tracker_domains) domains.push_back(domain.c_str());
        g_variant_dict_insert_value(&dict, protocol::kTrackerDomains,
                                    g_variant_new_strv(domains.data(), static_cast<gssize>(domains.size())));
        // A process that starts between the sending of a typed host and its commit gets the same
        // host as the running ones.
        g_variant_dict_insert(&dict, protocol::kTypedLocalHost, "s", sent_typed_host_.c_str());
        g_variant_dict_insert(&dict, protocol::kLocalGrant, "s", local_grant_.c_str());
        add_sensitive(dict);
        add_fingerprinting(dict);
        return g_variant_dict_end(&dict);
    }

    void set_cookie_policy(bool strict) {
        auto* data = webkit_web_context_get_website_data_manager(context_);
        // Strict: no third-party cookies at all; balanced: the engine's intelligent tracking
        // prevention decides which third parties keep theirs.
        webkit_website_data_manager_set_itp_enabled(data, TRUE);
        webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                                strict ? WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY
                                                       : WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    }

    // Swaps the script in a slot. The old one is removed first, since the content manager would
    // otherwise inject both. With no text the work ends there, which is how a script is switched
    // off. If the engine then refuses the new text, the slot stays empty and the old script is
    // already gone.
    EngineResult<void> replace(ScriptSlot& slot, const std::optional<std::string>& text) {
        if (slot.script) {
            webkit_user_content_manager_remove_script(content_, slot.script);
            webkit_user_script_unref(slot.script);
            slot.script = nullptr;
        }
        if (!text) return {};
        // Injection happens at document start, so a change takes effect in documents loaded
        // afterwards, not in the one already open.
        slot.script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        if (!slot.script) return std::unexpected("the engine refused the script");
        // The content manager takes a reference of its own. The slot keeps the pointer because
        // removal has to name this same object.
        webkit_user_content_manager_add_script(content_, slot.script);
        return {};
    }

    /// The typed local host goes to the extension before the navigation it is for goes on.
    void send_typed_host() {
        // The host is copied out so that the mutex is not held while the message is sent.
        std::string host;
        {
            std::lock_guard lock(shared_->typed_local_host->mutex);
            host = shared_->typed_local_host->host.value_or("");
        }
        // Skips a host that was already sent. Typing router.local sends it at the first navigation
        // decision; a second decision before the commit, as after a redirect, finds the same value
        // and sends nothing. If the host has been cleared meanwhile, the values differ and an
        // empty string goes out.
        if (host == sent_typed_host_) return;
        sent_typed_host_ = host;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, protocol::kTypedLocalHost, "s", host.c_str());
        send(g_variant_dict_end(&dict));
    }

    // WebKit emits this signal before it starts a web process, so the data is rebuilt from the
    // current state and not left as it was at construction.
    static void on_initialize(WebKitWebContext* context, gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        webkit_web_context_set_web_extensions_initialization_user_data(context, self->settings());
    }

    static gboolean on_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        const char* name = webkit_user_message_get_name(message);
        GVariant* parameters = webkit_user_message_get_parameters(message);
        // The type is checked before unpacking because g_variant_get requires a variant that
        // matches its format string. A message with another name or shape returns FALSE and stays
        // open to other handlers.
        if (g_strcmp0(name, protocol::kCountsMessage) == 0 && parameters &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uuu)"))) {
            guint32 blocked = 0, checked = 0, stripped = 0;
            g_variant_get(parameters, "(uuu)", &blocked, &checked, &stripped);
            // The numbers in a message are increments: (2, 10, 1) followed by (1, 5, 0) raises
            // blocked by 3, checked by 15 and stripped by 1.
            self->shared_->blocked.fetch_add(blocked);
            self->shared_->checked.fetch_add(checked);
            self->shared_->stripped->fetch_add(stripped);
            return TRUE;
        }
        if (g_strcmp0(name, protocol::kSensitiveMessage) == 0 && parameters &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
            const char* uri = nullptr;
            // "&s" lends a pointer into the parameters, so there is nothing to free and the text
            // is valid only as long as the message is.
            g_variant_get(parameters, "(&s)", &uri);
            if (self->shared_->on_sensitive_held) self->shared_->on_sensitive_held(uri ? uri : "");
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Decisions on responses and new windows pass without sending anything.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<GtkProtections*>(data)->send_typed_host();
        return FALSE;  // the shell's own handler decides
    }

    // Keeps the two values on_permission_request relies on: the address of the committed document
    // and whether another load is under way. Redirects fall to the default case, so a redirected
    // navigation stays pending until it commits, finishes or fails.
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED: self->navigation_pending_ = true; break;
            case WEBKIT_LOAD_COMMITTED: {
                self->navigation_pending_ = false;
                const char* uri = webkit_web_view_get_uri(view);
                self->committed_uri_ = uri ? uri : "";
                // The extension takes up the typed host at its own commit: a host typed again later
                // must be sent again.
                self->sent_typed_host_.clear();
                if (self->shared_->on_commit) self->shared_->on_commit(self->committed_uri_);
                break;
            }
            case WEBKIT_LOAD_FINISHED: self->navigation_pending_ = false; break;
            default: break;
        }
    }

    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        self->navigation_pending_ = false;
        auto text = load_failure_text(classify_failure(error));
        // A kind of failure that has no text gets neither a report nor a page, and FALSE leaves
        // the signal to other handlers.
        if (!text) return FALSE;
        self->report({GuardReport::Kind::NavigationError, core::host_of_url(uri ? uri : "").value_or(""), *text, 0,
                      uri ? uri : ""});
        auto page = failure_page_html({classify_failure(error), core::host_of_url(uri ? uri : "").value_or(""), *text},
                                      self->shared_->failure_language);
        // Loading the page from within this signal lets WebKit keep the back-forward list in
        // order, and the view goes on showing the address that failed.
        webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
        return TRUE;
    }

    static gboolean on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                                  gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        self->navigation_pending_ = false;
        std::string site = core::host_of_url(uri ? uri : "").value_or("");
        // The flags are a bit set of what is wrong with the certificate, which allows a more exact
        // reason than the single Certificate kind in classify_failure.
        std::string reason = certificate_error_reason(static_cast<std::uint32_t>(flags));
        self->report({GuardReport::Kind::CertificateError, site, reason, 0, uri ? uri : ""});
        auto page = failure_page_html({LoadFailure::Certificate, site, reason}, self->shared_->failure_language);
        webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
        return TRUE;  // refused, with no way around it
    }

    /// The kinds a request asks for, in Orva's numbers; empty for a kind that is never granted.
    static std::vector<std::uint32_t> requested_kinds(WebKitPermissionRequest* request) {
        // One media request can cover both devices and then yields two kinds. Screen capture
        // returns at once with none. Request types not named here, such as notifications, reach
        // the empty list at the end, which the caller denies.
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            if (webkit_user_media_permission_is_for_display_device(media)) return {};
            std::vector<std::uint32_t> kinds;
            if (webkit_user_media_permission_is_for_audio_device(media))
                kinds.push_back(static_cast<std::uint32_t>(PermissionKind::Microphone));
            if (webkit_user_media_permission_is_for_video_device(media))
                kinds.push_back(static_cast<std::uint32_t>(PermissionKind::Camera));
            return kinds;
        }
        if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
            return {static_cast<std::uint32_t>(PermissionKind::Location)};
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
            return {static_cast<std::uint32_t>(PermissionKind::ClipboardRead)};
        return {};
    }

    // Allows a request only when the site of the committed document holds a grant for all the
    // kinds asked for. With a grant for the microphone alone, a request for microphone and camera
    // stops at the camera, is denied as a whole and is reported with Camera as the missing kind.
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<GtkProtections*>(data);
        auto kinds = requested_kinds(request);
        // The site is that of the document the page shows now: while a main-frame navigation is
        // under way the view's address is already the next one's, and nothing is allowed.
        std::string site = self->navigation_pending_ ? "" : core::host_of_url(self->committed_uri_).value_or("");
        std::optional<std::uint32_t> missing;
        for (auto kind : kinds)
            if (!self->shared_->grants->allows(site, kind)) {
                missing = kind;
                break;
            }
        if (kinds.empty() || site.empty() || missing) {
            webkit_permission_request_deny(request);
            // With no site there is nobody to attribute the request to, and without a missing kind
            // there is no grant to ask for, so those denials go unreported.
            if (!site.empty() && missing)
                self->report({GuardReport::Kind::PermissionAsked, site, permission_label(*missing).value_or(""),
                              *missing});
        } else {
            // Counts requests, not kinds: microphone and camera allowed together add 1.
            self->shared_->permissions_allowed.fetch_add(1);
            webkit_permission_request_allow(request);
        }
        // The request has been answered on both paths, so no further handler should see it.
        return TRUE;
    }

    void report(GuardReport report) {
        if (shared_->on_report) shared_->on_report(std::move(report));
    }

    WebKitWebContext* context_;
    WebKitWebView* view_;
    WebKitUserContentManager* content_;
    std::shared_ptr<PageProtections> shared_;
    ScriptSlot tracking_slot_, banner_slot_, passkey_slot_;
    // The typed host last sent to the extensions; emptied at commit, so that the same host can be
    // sent again.
    std::string sent_typed_host_;
    // Kept beside the shared copy for settings(), and so the destructor can tell whether the
    // shared token is still its own.
    std::string local_grant_;
    std::string committed_uri_;
    // True from the start of a load until it commits, finishes or fails; while it is true,
    // permission requests are denied.
    bool navigation_pending_ = false;
};

}  // namespace

std::shared_ptr<void> attach_page_protections(WebKitWebContext* context, WebKitWebView* view,
                                              WebKitUserContentManager* content,
                                              std::shared_ptr<PageProtections> protections) {
    if (!protections) return nullptr;
    // The caller's handle keeps the protections in place: when the last copy goes, the destructor
    // disconnects the handlers. Although the type is shared_ptr<void>, the control block still
    // destroys a GtkProtections.
    return std::make_shared<GtkProtections>(context, view, content, std::move(protections));
}

}  // namespace orva::desktop
