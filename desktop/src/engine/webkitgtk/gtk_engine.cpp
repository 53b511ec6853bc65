/*
 * Opens one GTK window and places WebKit views in it by absolute position: a UI view for the
 * browser's own toolbar and panels, and a page view for sites. Both use the same wrapper class,
 * whose flag tells the shared signal handlers which role they serve; those handlers turn WebKit's
 * signals into the callbacks of the setup the view was made with. Page traffic goes through the
 * local proxy, and the protections are attached before the handlers that end navigation decisions.
 * The engine keeps weak pointers to both widgets so that it can pass chosen keys from the page to
 * the UI. Views use the engine's layout when they are destroyed, so they must go before the engine
 * does.
 */
#include "engine/webkitgtk/gtk_engine.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include "engine/page_errors.hpp"
#include "engine/page_protections.hpp"
#include "engine/webkitgtk/gtk_cookies.hpp"
#include "engine/webkitgtk/gtk_protections.hpp"
#include "privacy/proxy_credential.hpp"

namespace orva::desktop {

namespace {

/// Owns one GObject reference.
template <typename T>
struct GRef {
    T* ptr = nullptr;
    GRef() = default;
    // Takes over the reference it is given and adds none, which suits constructors that return a
    // new object.
    explicit GRef(T* p) : ptr(p) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (ptr) g_object_unref(ptr);
    }
};

// Returns a reference the caller owns, or null when the bytes do not decode as PNG.
GdkPixbuf* load_icon(std::string_view png) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader.ptr) return nullptr;
    // Closing ends the decoding, so a cut-off image may be noticed only there; the picture is
    // fetched after both steps succeed.
    if (!gdk_pixbuf_loader_write(loader.ptr, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.ptr, nullptr))
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.ptr);
    // The loader owns its picture and is released on return, so the caller's reference has to be
    // taken first.
    return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

/// The desktop's languages as web language tags ("es_ES.UTF-8" gives "es-ES"), most wanted first.
std::vector<std::string> desktop_languages() {
    std::vector<std::string> out;
    // GLib lists variants of each locale, such as "es_ES.UTF-8", "es_ES", "es.UTF-8", "es" and
    // "C". Those with an encoding or modifier are skipped because the plain forms follow, which
    // leaves "es-ES" and "es".
    for (const char* const* name = g_get_language_names(); name && *name; ++name) {
        std::string tag = *name;
        if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
        for (auto& c : tag)
            if (c == '_') c = '-';
        // Only the first place of a repeated tag counts, which keeps the order of preference.
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    }
    return out;
}

// Shared starting point of both views; the caller owns the result. JavaScript stays on in both,
// and the UI view's message channel depends on it.
WebKitSettings* locked_down_settings() {
    return webkit_settings_new_with_settings("enable-developer-extras", FALSE, "enable-webrtc", FALSE,
                                             "enable-javascript", TRUE, "javascript-can-open-windows-automatically",
                                             FALSE, nullptr);
}

/// A data manager of the view's own: nothing kept beyond the run, its folders inside the run's
/// profile folder.
WebKitWebsiteDataManager* private_data_manager(const std::filesystem::path& folder) {
    return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    folder.c_str(), "base-cache-directory", folder.c_str(),
                                                    "is-ephemeral", TRUE, nullptr));
}

class GtkWebView;

// Carries the callback through WebKit's asynchronous call; on_script_finished deletes it.
struct ScriptCall {
    ScriptDone done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    // A null value is the sign of failure, for instance when the script threw; the error then
    // holds the reason.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult out;
    if (!value) {
        out.ok = false;
        out.text = error ? error->message : "the script failed";
        if (error) g_error_free(error);
    } else {
        out.ok = true;
        char* json = jsc_value_to_json(value, 0);
        // The result travels as JSON, so a string arrives with its quotes. A value that has no
        // JSON form, such as undefined, is given as "null".
        out.text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    }
    if (call->done) call->done(std::move(out));
}

// One web view in the engine's layout, in either role. It owns a reference to the widget and takes
// over the one to the context handed to the constructor, while the layout is borrowed. The
// matching setup, page or ui, is filled in after construction and the other one stays at its
// defaults, so callbacks are tested before they are called.
class GtkWebView : public WebView {
public:
    GtkWebView(GtkLayout* layout, WebKitWebView* view, WebKitWebContext* context)
        : layout_(layout), view_(view), context_(context) {
        // A new widget carries a floating reference, which the layout would otherwise claim.
        // Sinking it first makes it ours, so the widget outlives its removal from the layout.
        g_object_ref_sink(view_);
        gtk_layout_put(layout_, GTK_WIDGET(view_), 0, 0);
        gtk_widget_show(GTK_WIDGET(view_));
    }
    ~GtkWebView() override {
        // The handlers hold this object as their data. They are cut off from all three senders,
        // the view, its content manager and the context, before anything is torn down, so that
        // none of them runs on a half-destroyed object.
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        if (auto* ucm = webkit_web_view_get_user_content_manager(view_))
            g_signal_handlers_disconnect_matched(ucm, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        g_signal_handlers_disconnect_matched(context_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        webkit_web_view_try_close(view_);
        // Gives up the layout's reference; ours still keeps the widget valid until the next line.
        gtk_container_remove(GTK_CONTAINER(layout_), GTK_WIDGET(view_));
        g_object_unref(view_);
        g_object_unref(context_);
    }

    void load_uri(const std::string& uri) override {
        // A blank page asked for and replaced by another address before its decision came is no
        // longer the shell's: its late decision must not spend the rights of the address after it.
        blank_asked = uri == "about:blank";
        webkit_web_view_load_uri(view_, uri.c_str());
    }
    void load_html(const std::string& html) override { webkit_web_view_load_html(view_, html.c_str(), nullptr); }
    void reload() override { webkit_web_view_reload(view_); }
    void run_script(const std::string& script, ScriptDone done) override {
        // Ownership passes to on_script_finished, which also runs when the script fails.
        auto* call = new ScriptCall{std::move(done)};
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_script_finished, call);
    }
    std::optional<std::string> current_uri() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        if (!uri) return std::nullopt;
        // The address belongs to the view and may change with the next load, so a copy is handed
        // out.
        return std::string(uri);
    }
    void set_bounds(const ViewRect& rect) override {
        // Positions and sizes are GTK's logical pixels, with fractions cut off: 10.9 becomes 10.
        gtk_layout_move(layout_, GTK_WIDGET(view_), static_cast<int>(rect.x), static_cast<int>(rect.y));
        gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(rect.width), static_cast<int>(rect.height));
    }
    void set_visible(bool visible) override { gtk_widget_set_visible(GTK_WIDGET(view_), visible); }
    void focus() override { gtk_widget_grab_focus(GTK_WIDGET(view_)); }
    void set_zoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
    std::optional<double> rasterization_scale() const override {
        // GTK 3 knows whole scale factors only, so this gives 1 or 2 but not 1.5.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
        if (scale <= 0) return std::nullopt;
        return static_cast<double>(scale);
    }
    EngineResult<void> read_cookies(CookiesDone done) override { return read_all_cookies(data(), std::move(done)); }
    EngineResult<void> add_cookie(const WebCookie& cookie) override { return add_one_cookie(data(), cookie); }
    EngineResult<void> delete_all_cookies() override { return delete_every_cookie(data()); }
    EngineResult<void> clear_browsing_data(ClearDone done) override { return clear_all_data(data(), std::move(done)); }

    WebKitWebView* view() { return view_; }
    // Moved in by create_page_view. The protections are attached to this copy, which lives as long
    // as the view.
    PageViewSetup page;
    UiViewSetup ui;
    bool is_ui = false;
    /// The shell's last load was "about:blank": the next decision about it is the page's own.
    bool blank_asked = false;
    // What attach_page_protections returned, held for the view's lifetime. Members go in reverse
    // order after the destructor's body, so this is released before the page setup it was made
    // from.
    std::shared_ptr<void> protections;

private:
    // Borrowed from the context, which keeps the manager alive after the creating function drops
    // its own reference.
    WebKitWebsiteDataManager* data() { return webkit_web_context_get_website_data_manager(context_); }

    GtkLayout* layout_;
    WebKitWebView* view_;
    WebKitWebContext* context_;
};

// Valid for navigation and new-window decisions alone, since a response decision is of another
// type. An absent address comes back as an empty string.
std::string request_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

/// The error page in place of a page, loaded once the current decision is over.
struct FailurePageLoad {
    // Holds a reference of its own, so the widget stays valid if the wrapper goes before the idle
    // call runs.
    WebKitWebView* view;
    std::string html;
    std::string uri;
};

gboolean load_failure_page(gpointer data) {
    std::unique_ptr<FailurePageLoad> load(static_cast<FailurePageLoad*>(data));
    // Shows the error text while the failed address stays the page's address.
    webkit_web_view_load_alternate_html(load->view, load->html.c_str(), load->uri.c_str(), nullptr);
    g_object_unref(load->view);
    return G_SOURCE_REMOVE;
}

/// A main page that came back as an empty error from the local proxy (it could not reach the
/// site) would otherwise count as a download: it is refused and the error page shown instead,
/// and the guard hears of it as a failed load. True when the response was such a page.
bool show_failed_response(GtkWebView* self, WebKitWebView* view, WebKitResponsePolicyDecision* response) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    auto* answer = webkit_response_policy_decision_get_response(response);
    // Three things must hold together: a main page, a status of 400 or more, and a type that
    // cannot be shown. A 502 with a readable HTML body is left to load as a page, and a 200 with
    // an archive goes on to the download branch.
    if (!answer || webkit_uri_response_get_status_code(answer) < 400 ||
        webkit_response_policy_decision_is_mime_type_supported(response))
        return false;
    auto* request = webkit_response_policy_decision_get_request(response);
    std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    std::string site = core::host_of_url(uri).value_or("");
    // The dereference relies on there being a text for Unreachable.
    auto text = *load_failure_text(LoadFailure::Unreachable);
    if (self->page.protections && self->page.protections->on_report)
        self->page.protections->on_report({GuardReport::Kind::NavigationError, site, text, 0, uri});
    auto language = self->page.protections ? self->page.protections->failure_language : PageLanguage::English;
    // This reference is given back in load_failure_page. The load waits for the idle call because
    // the caller still has to refuse the current decision.
    g_object_ref(view);
    g_idle_add(load_failure_page,
               new FailurePageLoad{view, failure_page_html({LoadFailure::Unreachable, site, text}, language), uri});
    return true;
}

// Returning TRUE tells WebKit that the decision was settled here, so each such path first calls
// use or ignore; FALSE leaves it to WebKit's default.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto uri = request_uri(decision);
            // WebKit asks about the documents of frames too, and cannot say whether a navigation is
            // the page's own. An inline frame ("about:srcdoc", never a page of its own) and an empty
            // one ("about:blank" that the shell did not ask for) fetch nothing and belong to their
            // parent, so they never reach the page's navigation rules, which would take them for a
            // new page: refuse the inline one and take away a local page's rights.
            if (!self->is_ui && (uri == "about:srcdoc" || uri == "about:blank")) {
                // The exchange spends the flag. After load_uri("about:blank") the first decision
                // finds it true and goes on to the page's rules, while a second "about:blank"
                // finds it false and is let through as a frame's. For "about:srcdoc" the left side
                // is false, so the flag stays untouched.
                bool own = uri == "about:blank" && std::exchange(self->blank_asked, false);
                if (!own) {
                    webkit_policy_decision_use(decision);
                    return TRUE;
                }
            }
            // A view without a navigation callback refuses: an empty callback makes the expression
            // false.
            bool allow = self->is_ui ? (self->ui.on_navigation && self->ui.on_navigation(uri))
                                     : (self->page.on_navigation && self->page.on_navigation(uri));
            if (allow)
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto uri = request_uri(decision);
            // No second window is opened in either role. The page's callback gets the address and
            // can decide what becomes of it; from the UI view the request is just dropped.
            webkit_policy_decision_ignore(decision);
            if (!self->is_ui && self->page.on_new_window) self->page.on_new_window(uri);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Must come before the type test below, which would report the same failed response as
            // a download.
            if (!self->is_ui && show_failed_response(self, view, response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                // Anything the engine cannot show would become a download.
                auto* request = webkit_response_policy_decision_get_request(response);
                std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request)
                                                                                 : "";
                webkit_policy_decision_ignore(decision);
                if (!self->is_ui && self->page.on_download) self->page.on_download(uri);
                return TRUE;
            }
            // What the engine can show is left to WebKit, which loads it.
            return FALSE;
        }
        default: return FALSE;
    }
}

// Returning null means that no view is made for a window a script asks for.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

/// The page view lies above the ui view wherever both are placed (the simulated phone's screen
/// beside the page): its own window goes on top each time it is shown.
void on_page_mapped(GtkWidget* widget, gpointer) {
    // For a widget without a window of its own GTK returns the parent's, and raising that would
    // not move this view.
    if (!gtk_widget_get_has_window(widget)) return;
    if (auto* window = gtk_widget_get_window(widget)) gdk_window_raise(window);
}

// Passes on the two ends of a load, false for begun and true for over; redirects and commits in
// between are ignored. WebKit sends the finished event after a failed load too, so true does not
// mean success.
void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->page.on_load) return;
    if (load_event == WEBKIT_LOAD_STARTED)
        self->page.on_load(false);
    else if (load_event == WEBKIT_LOAD_FINISHED)
        self->page.on_load(true);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title gives an empty string, which lets the receiver clear the title of the
    // page before.
    if (self->page.on_title) self->page.on_title(title ? title : "");
}

// Covers downloads that begin in the page's context without being turned away as a response in
// on_decide_policy. The address is copied first, then the download is cancelled, and the page's
// callback learns just the address.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    auto* request = webkit_download_get_request(download);
    std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    webkit_download_cancel(download);
    if (!self->is_ui && self->page.on_download) self->page.on_download(uri);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages are strings by agreement; other values are dropped without an answer.
    if (!value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // The view's current address goes along with the text, empty if there is none, so that the
    // receiver can tell which document was loaded.
    const char* uri = webkit_web_view_get_uri(self->view());
    if (self->ui.on_message) self->ui.on_message(uri ? uri : "", text ? text : "");
    g_free(text);
}

// Owns the window and the layout the views lie in, and makes the views. Its signal handlers and
// the idle call use this object as their data, so it must stay at one address while the window
// exists.
class GtkEngine : public Engine {
public:
    GtkEngine(WindowHandlers handlers, const std::vector<std::string_view>& icon_pngs)
        : handlers_(std::move(handlers)) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, "Orva");
        gtk_window_set_default_size(window_, 1240, 820);
        GdkGeometry hints{};
        // The minimum and the default size are in logical pixels, so a screen with scale 2 draws
        // twice as many.
        hints.min_width = 720;
        hints.min_height = 480;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        GList* icons = nullptr;
        // An icon that does not decode is left out and the rest are still used.
        for (auto png : icon_pngs)
            if (GdkPixbuf* icon = load_icon(png)) icons = g_list_append(icons, icon);
        if (icons) {
            gtk_window_set_icon_list(window_, icons);
            // The window holds its own references to the icons, so the list and ours are released.
            g_list_free_full(icons, g_object_unref);
        }
        // A GtkLayout puts its children at given coordinates and does not arrange them itself,
        // which is what set_bounds needs.
        layout_ = GTK_LAYOUT(gtk_layout_new(nullptr, nullptr));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(layout_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* self = static_cast<GtkEngine*>(data);
                             if (self->handlers_.on_close_request) self->handlers_.on_close_request();
                             // TRUE stops GTK from destroying the window: closing is only a
                             // request, and the shell decides what follows.
                             return TRUE;
                         }),
                         this);
        g_signal_connect(layout_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* rect, gpointer data) {
                             auto* self = static_cast<GtkEngine*>(data);
                             // Moving a view can bring another allocation of the same size.
                             // Without this test on_resize, which may move views, could set itself
                             // off again and again.
                             if (rect->width == self->last_width_ && rect->height == self->last_height_) return;
                             self->last_width_ = rect->width;
                             self->last_height_ = rect->height;
                             // Views are moved after this allocation is over, not in the middle of it.
                             if (!self->resize_pending_) {
                                 // Several allocations before the idle call share this one source,
                                 // so on_resize runs once for them.
                                 self->resize_pending_ = g_idle_add(
                                     +[](gpointer data) -> gboolean {
                                         auto* engine = static_cast<GtkEngine*>(data);
                                         // Cleared before the callback, so that a size change
                                         // during it can queue a new call.
                                         engine->resize_pending_ = 0;
                                         if (engine->handlers_.on_resize) engine->handlers_.on_resize();
                                         return G_SOURCE_REMOVE;
                                     },
                                     self);
                             }
                         }),
                         this);
        // A handler on the window runs before GTK hands the key to the focused widget, so it can
        // take the key away from a page.
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
        gtk_widget_show_all(GTK_WIDGET(window_));
    }

    /// The browser's keys work while a site has the focus too: they go to the UI page, which
    /// owns the address box and the toolbar.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer data) {
        auto* self = static_cast<GtkEngine*>(data);
        // Either widget may be missing, before its view is made or after it is gone; the key then
        // takes its usual way.
        if (!self->ui_widget_ || !self->page_widget_) return FALSE;
        auto* focus = gtk_window_get_focus(self->window_);
        // Keeps the modifiers that matter for shortcuts and drops Caps Lock and Num Lock, which
        // would spoil the exact comparison below.
        auto mods = key->state & gtk_accelerator_get_default_mod_mask();
        guint k = gdk_keyval_to_lower(key->keyval);
        // A sign such as "+" may need Shift on the keyboard at hand: Shift does not count for it.
        gunichar sign = gdk_keyval_to_unicode(k);
        // The limit of 0x80 keeps the sign to one byte, which the script text below relies on.
        bool is_sign = sign != 0 && sign < 0x80 && !g_unichar_isalnum(sign);
        // Shift is dropped for all but letters. Ctrl with Shift and "=" on a US keyboard arrives
        // as "+", becomes plain Ctrl and matches a "+" chord. Ctrl+Shift+K keeps its Shift and
        // matches nothing, since the table holds no Shift.
        if (!g_unichar_isalpha(sign)) mods &= ~GDK_SHIFT_MASK;
        bool ours = std::ranges::any_of(self->forwarded_keys_,
                                        [&](const ForwardedKey& f) { return f.mods == mods && f.keyval == k; });
        if (!ours) return FALSE;
        // WebKit keeps Ctrl with "+", "-" and "0" for its own zoom in either view: these reach the
        // UI page as its key event, past the view's own bindings.
        if ((mods & GDK_CONTROL_MASK) && (is_sign || k == GDK_KEY_0) &&
            (focus == self->page_widget_ || focus == self->ui_widget_)) {
            std::string name(1, static_cast<char>(sign));
            // A quote or backslash would end or bend the script's string literal, so it gets a
            // backslash in front. For Ctrl and "+" the event has key '+', ctrlKey true and altKey
            // false.
            std::string script = "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" +
                                 (name == "'" || name == "\\" ? "\\" + name : name) + "',ctrlKey:true," +
                                 ((mods & GDK_MOD1_MASK) ? "altKey:true" : "altKey:false") + "}))";
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->ui_widget_), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
            // TRUE keeps the key from the focused view, whose own zoom would otherwise act on it
            // as well.
            return TRUE;
        }
        // When the UI view has the focus it receives the key in the normal way, and forwarding
        // would deliver it twice.
        if (focus != self->page_widget_) return FALSE;
        // The focus moves first and stays with the UI view, so that what is typed after the
        // shortcut lands there too.
        gtk_widget_grab_focus(self->ui_widget_);
        gtk_widget_event(self->ui_widget_, reinterpret_cast<GdkEvent*>(key));
        return TRUE;
    }
    ~GtkEngine() override {
        // The weak pointers make GLib write into this object when a widget dies, so they are
        // withdrawn while the fields still exist.
        if (ui_widget_) g_object_remove_weak_pointer(G_OBJECT(ui_widget_), reinterpret_cast<gpointer*>(&ui_widget_));
        if (page_widget_)
            g_object_remove_weak_pointer(G_OBJECT(page_widget_), reinterpret_cast<gpointer*>(&page_widget_));
        // The waiting idle call holds this object as its data and must not run after it is gone.
        if (resize_pending_) g_source_remove(resize_pending_);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }

    // GTK answers in logical pixels and this returns device pixels: 1240 by 820 at scale 2 gives
    // 2480 by 1640.
    std::pair<std::uint32_t, std::uint32_t> client_size() const override {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        return {static_cast<std::uint32_t>(std::max(0, width * scale)),
                static_cast<std::uint32_t>(std::max(0, height * scale))};
    }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    void hide_window() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    std::optional<std::string> version() const override {
        // Asks the library that is loaded at run time, which can be newer than the headers built
        // against.
        return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
    }
    std::optional<std::string> x11_display() const override {
#ifdef GDK_WINDOWING_X11
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        // The build flag says only that GDK can speak X11; the display in use may still be another
        // kind, such as Wayland.
        if (display && GDK_IS_X11_DISPLAY(display)) return std::string(gdk_display_get_name(display));
#endif
        return std::nullopt;
    }

    // Builds the view from the inside out: data manager, proxy, context, scripts and settings,
    // widget, protections, signal handlers, and last the first load. The order matters, as the
    // proxy has to be in place before there is a view to send requests, and the handlers before
    // there is a decision to make.
    EngineResult<std::unique_ptr<WebView>> create_page_view(PageViewSetup setup) override {
        GRef<WebKitWebsiteDataManager> data(private_data_manager(setup.profile_folder));
        if (!data.ptr) return std::unexpected("the page view's data manager could not be made");
        // Every request goes to our proxy: no host, loopback included, bypasses it. The engine
        // answers the proxy's 407 with the address's user and password (hex: nothing to escape).
        std::string proxy = "http://";
        if (!setup.proxy_password.empty())
            proxy.append(core::kProxyUser).append(":").append(setup.proxy_password.view()).append("@");
        proxy += "127.0.0.1:" + std::to_string(setup.proxy_port);
        // Holds just the terminator, so the list of exceptions is empty.
        const char* no_bypass[] = {nullptr};
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), no_bypass);
        webkit_website_data_manager_set_network_proxy_settings(data.ptr, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
        // The text held the proxy password; WebKit has its own copy by now.
        core::wipe(proxy);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.ptr);
        // The sandbox has to be chosen before the context starts its first web process.
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
        // The script goes into the top frame at document start, before the page's own scripts. The
        // two null lists set no limit on addresses, so it runs in each document loaded there.
        if (!setup.main_frame_script.empty()) {
            WebKitUserScript* script = webkit_user_script_new(setup.main_frame_script.c_str(),
                                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                              nullptr);
            webkit_user_content_manager_add_script(content.ptr, script);
            webkit_user_script_unref(script);
        }
        GRef<WebKitSettings> view_settings(locked_down_settings());
        auto* widget = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.ptr,
                                    "settings", view_settings.ptr, nullptr);
        if (!widget) {
            // No wrapper owns the context yet, so this path releases it by hand; the GRef objects
            // look after themselves.
            g_object_unref(context);
            return std::unexpected("the page view could not be made");
        }
        // From here on the wrapper owns the widget and the context, and an early return would
        // clean up through it.
        auto view = std::make_unique<GtkWebView>(layout_, WEBKIT_WEB_VIEW(widget), context);
        // Moved before the protections are attached, so that they are given the lasting copy and
        // not the parameter. The parameter must not be read after this.
        view->page = std::move(setup);
        // Before the view's own handlers, which end every navigation decision.
        view->protections = attach_page_protections(context, WEBKIT_WEB_VIEW(widget), content.ptr,
                                                    view->page.protections);
        page_widget_ = GTK_WIDGET(widget);
        // GLib sets the field to null when the widget dies, which on_key_press tests for. The
        // field serves one page view at a time: an older one must be gone before the next is made,
        // as its end would clear this field.
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&page_widget_));
        g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
        g_signal_connect(widget, "create", G_CALLBACK(on_create), view.get());
        g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), view.get());
        g_signal_connect(widget, "notify::title", G_CALLBACK(on_title), view.get());
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), view.get());
        // Connected after the default handler, so the widget's window is already shown when it is
        // raised.
        g_signal_connect_after(widget, "map", G_CALLBACK(on_page_mapped), view.get());
        view->set_bounds(view->page.bounds);
        // Goes through the wrapper's own method, which marks the blank page as asked for, so its
        // decision reaches on_navigation and is not taken for a frame's.
        view->load_uri("about:blank");
        return view;
    }

    // Builds the view for the browser's own page. Unlike the page view it has no proxy or
    // protections, gets its document as a string, and has a message channel back to the shell.
    EngineResult<std::unique_ptr<WebView>> create_ui_view(UiViewSetup setup) override {
        GRef<WebKitWebsiteDataManager> data(private_data_manager(setup.profile_folder));
        if (!data.ptr) return std::unexpected("the ui view's data manager could not be made");
        // The UI page loads nothing from the network; its media comes from the loopback endpoint,
        // which no proxy of the system may stand between.
        webkit_website_data_manager_set_network_proxy_settings(data.ptr, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.ptr);
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // The UI page speaks the desktop's language when its catalogue has it.
        auto languages = desktop_languages();
        if (!languages.empty()) {
            // The pointers lead into the strings of "languages", which stay alive and unchanged
            // until the call; the list must end with null.
            std::vector<const char*> list;
            for (auto& l : languages) list.push_back(l.c_str());
            list.push_back(nullptr);
            webkit_web_context_set_preferred_languages(context, list.data());
        }
        GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
        GRef<WebKitSettings> view_settings(locked_down_settings());
        // The toolbar and panels are plain text and boxes: drawn without GL they look the same,
        // while a GL context here is drawn in software (llvmpipe) on most machines and costs
        // seconds of CPU and about a hundred megabytes at start.
        webkit_settings_set_hardware_acceleration_policy(view_settings.ptr, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        auto* widget = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.ptr,
                                    "settings", view_settings.ptr, nullptr);
        if (!widget) {
            g_object_unref(context);
            return std::unexpected("the ui view could not be made");
        }
        auto view = std::make_unique<GtkWebView>(layout_, WEBKIT_WEB_VIEW(widget), context);
        view->is_ui = true;
        view->ui = std::move(setup);
        ui_widget_ = GTK_WIDGET(widget);
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&ui_widget_));
        // Connected before the handler is registered, so that no message can arrive unheard. The
        // part after "::" must equal the name registered below.
        g_signal_connect(content.ptr, "script-message-received::ipc", G_CALLBACK(on_script_message), view.get());
        if (!webkit_user_content_manager_register_script_message_handler(content.ptr, "ipc"))
            return std::unexpected("the ui view's message channel could not be made");
        g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
        g_signal_connect(widget, "create", G_CALLBACK(on_create), view.get());
        g_signal_connect(context, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             // The UI page has no use for downloads, so they are stopped without a
                             // report.
                             webkit_download_cancel(download);
                         }),
                         view.get());
        // The table belongs to the current UI view and is built anew for each one.
        forwarded_keys_.clear();
        for (const auto& chord : view->ui.forwarded_keys) {
            // The page's names of the arrow keys are GDK's with "Arrow" in front.
            std::string name = chord.key.starts_with("Arrow") ? chord.key.substr(5) : chord.key;
            // A sign is named by its character; GDK names it in words.
            guint keyval = name.size() == 1 && !g_ascii_isalnum(name[0])
                               ? gdk_unicode_to_keyval(static_cast<unsigned char>(name[0]))
                               : gdk_keyval_from_name(name.c_str());
            // GDK gives this value for a name it does not know; such a chord is left out and the
            // others still work.
            if (keyval == GDK_KEY_VoidSymbol) continue;
            guint mods = (chord.ctrl ? GDK_CONTROL_MASK : 0) | (chord.alt ? GDK_MOD1_MASK : 0);
            // Stored in the form on_key_press compares with: "ArrowLeft" with Alt becomes GDK's
            // "Left" with the Alt mask, and a capital letter becomes a small one.
            forwarded_keys_.push_back({mods, gdk_keyval_to_lower(keyval)});
        }
        if (!view->ui.window_colour.empty()) set_window_colour(view->ui.window_colour);
        view->set_bounds(view->ui.bounds);
        view->load_html(view->ui.html);
        return view;
    }

private:
    // A chord as GDK sees it: Ctrl and Alt are the only modifiers that occur, and the key value is
    // in lower case.
    struct ForwardedKey {
        guint mods;
        guint keyval;
    };

    /// Around the letterboxed page area and behind the views: the page's own background, not a
    /// white frame.
    void set_window_colour(const std::string& colour) {
        GtkCssProvider* css = gtk_css_provider_new();
        // The colour is put in as it stands, so it must be written in a form GTK's CSS knows.
        std::string rule = "window, layout { background-color: " + colour + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        // A provider added to one widget's style does not reach its children, so the window and
        // the layout each get it.
        for (GtkWidget* widget : {GTK_WIDGET(window_), GTK_WIDGET(layout_)})
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // Both style contexts keep their own references to the provider.
        g_object_unref(css);
    }

    std::vector<ForwardedKey> forwarded_keys_;
    WindowHandlers handlers_;
    GtkWindow* window_ = nullptr;
    GtkLayout* layout_ = nullptr;
    // No allocation has this size, so the first one always counts as a change.
    int last_width_ = -1, last_height_ = -1;
    // The id of the waiting idle call, 0 when there is none.
    guint resize_pending_ = 0;
    GtkWidget* ui_widget_ = nullptr;    // weak
    GtkWidget* page_widget_ = nullptr;  // weak
};

}  // namespace

EngineResult<std::unique_ptr<Engine>> open_gtk_engine(WindowHandlers handlers, std::vector<std::string_view> icons) {
    // Unlike gtk_init, which ends the program when there is no display, this returns false and
    // lets the caller report it.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("no display to open a window on");
    // The icon bytes are read during construction and not kept, so they need to live only until
    // this returns.
    return std::make_unique<GtkEngine>(std::move(handlers), icons);
}

}  // namespace orva::desktop
