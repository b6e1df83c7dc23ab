/*
 * Builds one GTK top-level window around one WebKit webview and drives it from any thread. Public
 * requests go through request(), which posts the work to the main loop and runs it there only
 * while destroyed_ is still false. GTK and WebKit signal handlers run on the main thread and
 * update atomics, or the url_, outer_size_, event handler and outbox fields that mutex_ guards,
 * which other threads read under that lock. Page calls arrive as script messages from an isolated
 * script world, pass the host's permission check and go to command_entry. Outgoing channel
 * messages carry the document generation, are batched into one script per main-loop turn, and are
 * dropped once a new document commits.
 */
#include "linux/window.hpp"

#include "linux/main_thread.hpp"
#include "linux/page_api.hpp"
#include "linux/page_scripts.hpp"
#include "linux/x11_time.hpp"

namespace velmora::linux_shell {
namespace {

// The handler registered at 119 is given this name, and the signal detail at 123 must repeat the
// same string for messages to reach on_script_message.
constexpr char page_api_world[] = "velmora";
constexpr char page_api_handler[] = "velmora";

// The error every request returns once destroy() has run.
shell::Status window_gone() {
    return tl::unexpected(std::string("the window is gone"));
}

// A null world injects the script into the page's own world; a name injects it into that isolated
// world. Every script runs at document start, in the top frame unless frames says otherwise. The
// local reference is dropped once the manager has the script.
void add_script(WebKitUserContentManager* manager, const char* source, const char* world,
                WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                     nullptr, nullptr)
            : webkit_user_script_new_for_world(source, frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// data points at a handler stored in the map given to make_web_context, so that map must outlive
// the context. The handler runs synchronously here, and the whole response is built before the
// request finishes.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<const shell::SchemeHandler*>(data);
    auto response = handler(webkit_uri_scheme_request_get_uri(request));
    // The body is copied, and the stream frees the copy with g_free when it is done with it, so
    // response may go out of scope at the end of this function.
    auto* body =
        g_memory_input_stream_new_from_data(g_memdup2(response.body.data(), response.body.size()),
                                            static_cast<gssize>(response.body.size()), g_free);
    WebKitURISchemeResponse* scheme_response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(scheme_response, static_cast<guint>(response.status),
                                          nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every header is appended, duplicates included, in the handler's order.
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // The comparison ignores case, so "content-type" also sets the response's content type.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(scheme_response, value.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
    g_object_unref(body);
}

}  // namespace

GtkShellWindow::GtkShellWindow(shell::WindowSpec spec, const PageApiHost& host)
    : spec_(std::move(spec)), host_(host), label_(spec_.label) {}

GtkShellWindow::~GtkShellWindow() {
    destroy();
}

// Each scheme gets a pointer into the caller's map, so the map must not be changed or destroyed
// while the context lives. Each scheme is also marked display-isolated and secure, and the context
// is ephemeral.
GObjectPtr<WebKitWebContext> make_web_context(
    const std::map<std::string, shell::SchemeHandler>& schemes) {
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    auto* security = webkit_web_context_get_security_manager(context.get());
    for (const auto& [scheme, handler] : schemes) {
        webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_scheme_request,
                                               const_cast<shell::SchemeHandler*>(&handler),
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    return context;
}

// The constructor is private, so a window only ever exists inside a shared_ptr, as
// shared_from_this in request and the handlers requires. If build fails partway, destroy
// disconnects the signals and drops whatever widgets were already built before the error is
// returned.
tl::expected<std::shared_ptr<GtkShellWindow>, std::string> GtkShellWindow::create(
    shell::WindowSpec spec, const WebProcessShare& share, const PageApiHost& page_api_host) {
    std::shared_ptr<GtkShellWindow> window(new GtkShellWindow(std::move(spec), page_api_host));
    if (auto built = window->build(share); !built) {
        window->destroy();
        return tl::unexpected(built.error());
    }
    return window;
}

// The content manager and its scripts must exist before the view is constructed, because the view
// takes the manager as a construction property. Injection order: the page API script goes into the
// page's world in all frames, the relay script into the isolated world in the top frame, and then
// the spec's own scripts.
shell::Status GtkShellWindow::build(const WebProcessShare& share) {
    content_manager_ =
        GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (spec_.page_api) {
        add_script(content_manager_.get(), page_api_script, nullptr,
                   WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
        add_script(content_manager_.get(), relay_script, page_api_world);
        // If this fails, the view is never built; create then tears down the partial window.
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content_manager_.get(), page_api_handler, page_api_world)) {
            return tl::unexpected(std::string("cannot register the page API handler"));
        }
        g_signal_connect(content_manager_.get(), "script-message-with-reply-received::velmora",
                         G_CALLBACK(on_script_message), this);
    }
    for (const auto& script : spec_.document_start_scripts) {
        add_script(content_manager_.get(), script.c_str(), nullptr);
    }

    // Autoplay is allowed for this view. The local policies reference is released once the view
    // has taken its own.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // A related view shares the first view's web process: one process for the program.
    webview_ =
        WEBKIT_WEB_VIEW(share.related_view != nullptr
                            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", share.related_view,
                                           "user-content-manager", content_manager_.get(),
                                           "website-policies", policies, nullptr)
                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", share.context,
                                           "user-content-manager", content_manager_.get(),
                                           "website-policies", policies, nullptr));
    g_object_unref(policies);
    // The user agent is overridden only when the spec gives one.
    if (spec_.user_agent) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(webview_),
                                       spec_.user_agent->c_str());
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Sinking the floating reference gives this object its own reference, which destroy releases
    // after gtk_widget_destroy.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec_.inner_size.width,
                                spec_.inner_size.height);
    // Only a minimum size hint is set; the window has no maximum.
    if (spec_.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = spec_.min_inner_size->width;
        geometry.min_height = spec_.min_inner_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window_), spec_.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), spec_.resizable);
    if (!spec_.resizable) {
        // GTK ignores the default size of a window that cannot be resized.
        gtk_widget_set_size_request(GTK_WIDGET(webview_), spec_.inner_size.width,
                                    spec_.inner_size.height);
    }
    gtk_window_set_keep_above(GTK_WINDOW(window_), spec_.always_on_top);
    if (spec_.all_workspaces) {
        gtk_window_stick(GTK_WINDOW(window_));
    }
    // An unfocusable window is also kept off the taskbar and pager and typed as a notification. A
    // window that is focusable but not focused only skips taking focus when it maps.
    if (!spec_.focusable) {
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_widget_set_can_focus(GTK_WIDGET(webview_), FALSE);
    } else if (!spec_.focused) {
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    }
    // Transparency takes precedence over background. The RGBA visual is used only when the screen
    // offers one; app_paintable stops GTK from painting the window background.
    if (spec_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webview_, &clear);
    } else if (spec_.background) {
        // Channels in 0–255 are scaled to 0–1; for example, alpha 128 becomes about 0.502. The CSS
        // rule paints the window behind the view with the same colour, using integer RGB and a
        // fractional alpha.
        GdkRGBA colour{spec_.background->red / 255.0, spec_.background->green / 255.0,
                       spec_.background->blue / 255.0, spec_.background->alpha / 255.0};
        webkit_web_view_set_background_color(webview_, &colour);
        GtkCssProvider* css = gtk_css_provider_new();
        gchar* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%f); }",
                                      spec_.background->red, spec_.background->green,
                                      spec_.background->blue, spec_.background->alpha / 255.0);
        gtk_css_provider_load_from_data(css, rule, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_free(rule);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

    // Every signal is connected with this as its data; destroy disconnects them by that pointer
    // before the widgets go away.
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(webview_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
    g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

    // Loading starts before the window is shown, so hidden windows load their page too.
    webkit_web_view_load_uri(webview_, spec_.url.c_str());
    gtk_widget_show(GTK_WIDGET(webview_));
    // Hidden windows get their X window now, so they exist with their hints.
    gtk_widget_realize(window_);
    // The window is presented only when it should both take focus and be able to.
    if (spec_.visible) {
        gtk_widget_show(window_);
        if (spec_.focused && spec_.focusable) {
            gtk_window_present(GTK_WINDOW(window_));
        }
    }
    return {};
}

// Idempotent through exchange, since both a failed create and the destructor call it. Handlers are
// disconnected before gtk_widget_destroy, so signals emitted during teardown never reach this
// object. The webview is destroyed with its parent window, so only its pointer is cleared;
// content_manager_ keeps its reference until the object itself goes.
void GtkShellWindow::destroy() {
    if (destroyed_.exchange(true)) {
        return;
    }
    if (content_manager_ && spec_.page_api) {
        g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    }
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (webview_ != nullptr) {
            g_signal_handlers_disconnect_by_data(webview_, this);
        }
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
    }
    webview_ = nullptr;
}

// The first destroyed_ check gives the calling thread an immediate error. The posted closure holds
// a shared_ptr, so the object outlives the queued task, and the check is repeated because destroy
// may run before the task does. Success means only that the action was queued.
shell::Status GtkShellWindow::request(std::function<void(GtkShellWindow&)> action) {
    if (destroyed_) {
        return window_gone();
    }
    post_to_main_loop([self = shared_from_this(), action = std::move(action)] {
        if (!self->destroyed_) {
            action(*self);
        }
    });
    return {};
}

shell::Status GtkShellWindow::show() {
    return request([](GtkShellWindow& self) { gtk_widget_show(self.window_); });
}

shell::Status GtkShellWindow::hide() {
    return request([](GtkShellWindow& self) { gtk_widget_hide(self.window_); });
}

shell::Status GtkShellWindow::unminimize() {
    return request([](GtkShellWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.window_)); });
}

shell::Status GtkShellWindow::set_focus() {
    return request([](GtkShellWindow& self) {
        // The timestamp for the present call comes from x11_server_time.
        gtk_window_present_with_time(GTK_WINDOW(self.window_), x11_server_time(self.window_));
    });
}

shell::Status GtkShellWindow::set_position(shell::PhysicalPosition position) {
    return request([position](GtkShellWindow& self) {
        // GTK positions in logical pixels; the request is in physical ones.
        int scale = gtk_widget_get_scale_factor(self.window_);
        // The division is integer. For example, physical (301, 200) at scale 2 moves the window to
        // logical (150, 100).
        gtk_window_move(GTK_WINDOW(self.window_), position.x / scale, position.y / scale);
    });
}

shell::Status GtkShellWindow::set_ignore_cursor_events(bool ignore) {
    // The flag is stored before posting, so a map that happens before the task runs already
    // applies the new value.
    click_through_ = ignore;
    return request([](GtkShellWindow& self) { self.apply_click_through(); });
}

// An empty input region lets pointer events pass through the window; a null region restores the
// default input shape.
void GtkShellWindow::apply_click_through() {
    if (destroyed_ || !gtk_widget_get_mapped(window_)) {
        return;  // applied again at the next map, since GTK resets it before that
    }
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (click_through_) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
}

// Stays empty until the first configure-event.
std::optional<shell::PhysicalSize> GtkShellWindow::outer_size() const {
    std::lock_guard lock(mutex_);
    return outer_size_;
}

// The signal handlers copy the handler under the lock and call the copy outside it, so a handler
// may itself call set_event_handler.
void GtkShellWindow::set_event_handler(std::function<void(shell::WindowEvent&)> handler) {
    std::lock_guard lock(mutex_);
    event_handler_ = std::move(handler);
}

// Empty until the first load commits or the address changes.
std::optional<std::string> GtkShellWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

shell::Status GtkShellWindow::navigate(std::string url) {
    return request([url = std::move(url)](GtkShellWindow& self) {
        webkit_web_view_load_uri(self.webview_, url.c_str());
    });
}

// The status is discarded, so a script sent after destroy is silently dropped.
void GtkShellWindow::evaluate_script(std::string script) {
    (void)request([script = std::move(script)](GtkShellWindow& self) { self.run_script(script); });
}

void GtkShellWindow::run_script(const std::string& script) {
    // Nothing waits for the result.
    webkit_web_view_evaluate_javascript(webview_, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Returns false when the window is gone or the document the message was meant for has been
// replaced. Only the first message since the last flush posts a flush task. For example, three
// messages queued before the main loop runs produce one post and one evaluation.
bool GtkShellWindow::queue_channel_message(std::uint64_t generation, std::string entry) {
    if (destroyed_ || generation != document_generation_) {
        return false;
    }
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        channel_outbox_.emplace_back(generation, std::move(entry));
        schedule = !std::exchange(flush_scheduled_, true);
    }
    if (schedule) {
        post_to_main_loop([self = shared_from_this()] { self->flush_channel_messages(); });
    }
    return true;
}

// The swap and the flag reset happen under one lock, so a message queued after this point
// schedules a new flush instead of being lost. Entries are checked against the generation again,
// because a new document may have committed between queueing and flushing.
void GtkShellWindow::flush_channel_messages() {
    std::vector<std::pair<std::uint64_t, std::string>> outbox;
    {
        std::lock_guard lock(mutex_);
        outbox.swap(channel_outbox_);
        flush_scheduled_ = false;
    }
    if (destroyed_) {
        return;
    }
    // One evaluation per batch keeps up with audio-rate senders.
    std::string script = "window.__VELMORA__&&window.__VELMORA__.__deliver([";
    bool any = false;
    // Entries are spliced in verbatim as array elements; for example, entries a and b give
    // "...__deliver([a,b]);". The leading guard makes the script do nothing on a page without the
    // API object.
    for (auto& [generation, entry] : outbox) {
        if (generation != document_generation_) {
            continue;
        }
        script += any ? "," : "";
        script += entry;
        any = true;
    }
    script += "]);";
    if (any) {
        run_script(script);
    }
}

// Only navigation actions go to the spec's policy; for other decisions, or when there is no
// policy, FALSE leaves WebKit's default in place. TRUE means this handler has already used or
// ignored the decision. A null URI reaches the policy as an empty string.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    if (!self->spec_.navigation_policy) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->spec_.navigation_policy(uri != nullptr ? uri : "")) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Returns nullptr in every case, so WebKit never opens a new view here; new_window_policy is only
// told the requested URI.
GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->spec_.new_window_policy) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self->spec_.new_window_policy(uri != nullptr ? uri : "");
    }
    return nullptr;
}

// Only commit and finish are reported. A commit raises the generation, which makes queued channel
// messages and earlier call sources refer to the old document, and then records the new address.
// keep_alive holds the window alive in case page_load releases the last outside reference.
void GtkShellWindow::on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(webview);
    std::string url = uri != nullptr ? uri : "";
    auto phase = shell::LoadPhase::finished;
    if (event == WEBKIT_LOAD_COMMITTED) {
        phase = shell::LoadPhase::started;
        ++self->document_generation_;
        std::lock_guard lock(self->mutex_);
        self->url_ = url;
    }
    if (self->spec_.page_load) {
        auto keep_alive = self->shared_from_this();
        self->spec_.page_load(*self, phase, url);
    }
}

// The address is updated without a load, so the generation stays the same.
void GtkShellWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
    // Same-document changes (history.pushState) move the address without a load.
    auto* self = static_cast<GtkShellWindow*>(data);
    const char* uri = webkit_web_view_get_uri(self->webview_);
    std::lock_guard lock(self->mutex_);
    self->url_ = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

// TRUE stops GTK's default handling and keeps the window open; that happens only when the handler
// set close_prevented. With no handler, the close goes ahead.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    std::function<void(shell::WindowEvent&)> handler;
    {
        std::lock_guard lock(self->mutex_);
        handler = self->event_handler_;
    }
    shell::WindowEvent event{shell::WindowEventKind::close_requested};
    if (handler) {
        handler(event);
    }
    return event.close_prevented ? TRUE : FALSE;
}

void GtkShellWindow::on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    bool active = gtk_window_is_active(GTK_WINDOW(self->window_)) != FALSE;
    // exchange drops repeated notifications that carry the same focus state, so handlers see only
    // real changes.
    if (self->focused_.exchange(active) == active) {
        return;
    }
    std::function<void(shell::WindowEvent&)> handler;
    {
        std::lock_guard lock(self->mutex_);
        handler = self->event_handler_;
    }
    shell::WindowEvent event{active ? shell::WindowEventKind::focus_gained
                                    : shell::WindowEventKind::focus_lost};
    if (handler) {
        handler(event);
    }
}

// Connected to both show and hide; it reads the widget's current state rather than which signal
// fired.
void GtkShellWindow::on_visibility(GtkWidget* widget, gpointer data) {
    static_cast<GtkShellWindow*>(data)->visible_ = gtk_widget_get_visible(widget) != FALSE;
}

// Reapplies the cursor setting GTK dropped while the window was unmapped. FALSE lets other map
// handlers run.
gboolean GtkShellWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->apply_click_through();
    return FALSE;
}

// Frame extents include the window manager's decorations and are given in logical pixels. For
// example, 802×632 at scale 2 is stored as 1604×1264.
gboolean GtkShellWindow::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) {
        return FALSE;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    int scale = gdk_window_get_scale_factor(gdk_window);
    std::lock_guard lock(self->mutex_);
    self->outer_size_ = shell::PhysicalSize{frame.width * scale, frame.height * scale};
    return FALSE;
}

// Accepted only when the message is a string holding a JSON object with string "command" and
// "args" fields; anything else is rejected as malformed. The window's label is passed to the
// permission check both as window and as webview, together with the current address, which is
// empty before the first commit; with no check function, every command is refused.
gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    auto responder = make_responder(reply, jsc_value_get_context(value));
    shell::Json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = shell::Json::parse(text, nullptr, false);
        g_free(text);
    }
    auto command = message.is_object() ? message.find("command") : message.end();
    auto args = message.is_object() ? message.find("args") : message.end();
    if (command == message.end() || !command->is_string() || args == message.end() ||
        !args->is_string()) {
        responder->reject("malformed page call");
        return TRUE;
    }
    const auto& name = command->get_ref<const std::string&>();
    auto url = self->url().value_or("");
    if (!self->host_.permission_check ||
        !self->host_.permission_check(name, self->label_, self->label_, url)) {
        responder->reject("Command " + name + " not allowed by ACL");
        return TRUE;
    }
    // A malformed argument string does not reject the call; the parse error travels in the
    // invocation for the command to handle.
    auto payload = parse_call_arguments(args->get_ref<const std::string&>());
    std::optional<std::string> payload_error;
    if (!payload) {
        payload_error = payload.error();
    }
    // The call source holds only a weak pointer and the generation at call time, so a reply to a
    // destroyed window or a replaced document can be told apart.
    shell::Invocation invocation{
        name, payload ? *std::move(payload) : shell::Json(), std::move(payload_error),
        make_call_source(self->weak_from_this(), self->document_generation_, self->label_,
                         self->label_),
        responder};
    if (!self->host_.command_entry || !self->host_.command_entry(invocation)) {
        responder->reject("Command " + name + " not found");
    }
    // TRUE in every path, because the responder owns the reply from here on.
    return TRUE;
}

}  // namespace velmora::linux_shell
