/*
 * Builds the GTK top-level window around the webview, carries requests from any thread to the main
 * loop, and turns GTK signals into window events and cached state. create builds the webview
 * first, then the window, connects signals, starts the load and realizes the window before it is
 * shown, if it is shown at all. Each request goes through request(), which posts to the main loop
 * holding a shared reference and skips the action once destroy has run. A transparent window
 * shaped by its page gets a rounded box by script message; when no compositing manager runs, that
 * box becomes an X bounding shape with one rectangle per pixel row. The outer size and event
 * handler sit under mutex_, and the flags read from other threads are atomics.
 */
#include "linux/gtk.window.hpp"

#include <algorithm>
#include <cmath>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/x11.window_shape.hpp"
#include "linux/x11.window_state.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

using CairoRegion = Handle<cairo_region_t, cairo_region_destroy>;

// The error every request returns once destroyed_ is set.
shell::Result window_gone() {
    return tl::unexpected(std::string("the window is gone"));
}

// A background colour only for an opaque window, since a transparent one must keep its clear
// background. Alpha goes from 0–255 to CSS's 0–1, so 128 becomes about 0.502. An empty string
// means build_window adds no provider.
std::string window_css(const shell::WindowSpec& spec) {
    std::string css;
    if (spec.background && !spec.transparent) {
        const auto& colour = *spec.background;
        css += "window { background-color: rgba(" + std::to_string(colour.red) + "," +
               std::to_string(colour.green) + "," + std::to_string(colour.blue) + "," +
               std::to_string(colour.alpha / 255.0) + "); }";
    }
    if (!spec.shadow) {
        css += "decoration { box-shadow: none; margin: 0; }";
    }
    return css;
}

// Also forms the signal detail, as in "script-message-received::windowShape".
constexpr char shape_handler[] = "windowShape";

// [x, y, width, height, radius] gives a box; [] gives nothing; anything else is no report.
std::optional<std::optional<PageShape>> read_shape_report(JSCValue* value) {
    // The outer optional empty means the message is ignored. The inner one empty means the page
    // has cleared its box.
    if (value == nullptr || !jsc_value_is_array(value)) {
        return std::nullopt;
    }
    // Adopted because the property comes back as a new reference, as does each item below.
    auto length = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, "length"));
    int count = jsc_value_to_int32(length.get());
    if (count == 0) {
        return std::optional<PageShape>();
    }
    if (count != 5) {
        return std::nullopt;
    }
    double numbers[5] = {};
    for (int i = 0; i < count; ++i) {
        auto item = GObjectPtr<JSCValue>::adopt(
            jsc_value_object_get_property_at_index(value, static_cast<guint>(i)));
        if (!jsc_value_is_number(item.get())) {
            return std::nullopt;
        }
        numbers[i] = jsc_value_to_double(item.get());
        // Far beyond any screen: keeps the pixel arithmetic below in range.
        if (!std::isfinite(numbers[i]) || std::abs(numbers[i]) > 1e6) {
            return std::nullopt;
        }
    }
    return std::optional<PageShape>(
        PageShape{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]});
}

// The box with its corners rounded, in device pixels, one row at a time and
// within the window's own size: a pixel is in when its centre is.
std::vector<ShapeRect> rounded_box_rows(const std::optional<PageShape>& shape, int scale,
                                        shell::PhysicalSize window) {
    std::vector<ShapeRect> rows;
    // No box, or one with no area, gives no rows, which apply_shape passes on as the shape.
    if (!shape || shape->width <= 0 || shape->height <= 0) {
        return rows;
    }
    // Into device pixels: at scale 2 a box at x 10 becomes x 20.
    PageShape box{shape->x * scale, shape->y * scale, shape->width * scale, shape->height * scale,
                  shape->radius * scale};
    // Arcs may meet but never overlap: radius 40 on a 60×30 box becomes 15. A negative radius
    // gives square corners.
    double radius = std::clamp(box.radius, 0.0, std::min(box.width, box.height) / 2);
    double bottom = box.y + box.height;
    // Only rows inside the window are visited: a box from y −3.2 starts at row 0.
    auto first =
        static_cast<int>(std::clamp(std::floor(box.y), 0.0, static_cast<double>(window.height)));
    auto end =
        static_cast<int>(std::clamp(std::ceil(bottom), 0.0, static_cast<double>(window.height)));
    for (int row = first; row < end; ++row) {
        double centre = row + 0.5;
        // Rows the box only grazes are skipped: with box.y 10.7, row 10's centre at 10.5 lies
        // outside.
        if (centre < box.y || centre > bottom) {
            continue;
        }
        // Distance into a corner's band, from the centre line of its arc.
        double into = std::max({0.0, box.y + radius - centre, centre - (bottom - radius)});
        // With radius 8, the top row's centre is 0.5 below the edge, so into is 7.5 and inset is 8
        // − √7.75 ≈ 5.22. Rows between the corner bands have into 0 and inset 0.
        double inset = radius - std::sqrt(std::max(0.0, radius * radius - into * into));
        auto left = static_cast<int>(
            std::clamp(std::round(box.x + inset), 0.0, static_cast<double>(window.width)));
        auto right = static_cast<int>(std::clamp(std::round(box.x + box.width - inset), 0.0,
                                                 static_cast<double>(window.width)));
        // A row clamped to nothing, such as one lying wholly left of the window, is dropped.
        if (right > left) {
            rows.push_back({left, row, right - left, 1});
        }
    }
    return rows;
}

}  // namespace

// label_ reads spec_ after spec_ is moved in, which holds because members are initialised in
// declaration order. The constructor is private, so every instance comes from create, inside a
// shared_ptr.
GtkShellWindow::GtkShellWindow(shell::WindowSpec spec, shell::PageCallHost page_call_host)
    : spec_(std::move(spec)), page_call_host_(std::move(page_call_host)), label_(spec_.label) {}

// Does nothing if destroy already ran. release makes sure this runs on the main thread.
GtkShellWindow::~GtkShellWindow() {
    destroy();
}

// The deleter of every shared_ptr made by create.
void GtkShellWindow::release(GtkShellWindow* window) {
    // The last reference may drop on a worker; GTK and WebKit objects go on the main thread.
    if (on_main_thread()) {
        delete window;
    } else {
        post_to_main_loop([window] { delete window; });
    }
}

tl::expected<std::shared_ptr<GtkShellWindow>, std::string> GtkShellWindow::create(
    shell::WindowSpec spec, const WebProcessShare& share, shell::PageCallHost page_call_host) {
    // The custom deleter keeps deletion on the main thread. The shared_ptr also lets request()
    // call shared_from_this.
    std::shared_ptr<GtkShellWindow> window(
        new GtkShellWindow(std::move(spec), std::move(page_call_host)), release);
    // The webview comes first because build_window sizes it and puts it in the window. On failure
    // destroy tears down what exists, and the returned error drops the last reference.
    if (auto built = window->build_webview(share); !built) {
        window->destroy();
        return tl::unexpected(built.error());
    }
    // Handlers are connected only once window_ and content_manager_ exist. Shape reports need
    // both.
    window->build_window();
    window->connect_webview_signals();
    window->connect_window_signals();
    window->connect_shape_reports();
    webkit_web_view_load_uri(window->webview_.get(), window->spec_.url.c_str());
    gtk_widget_show(GTK_WIDGET(window->webview_.get()));
    // Hidden windows get their X window now, so they exist with their hints, and
    // a size before their first map: an overlay is placed before it is shown.
    gtk_widget_realize(window->window_.get());
    // Needs the GdkWindow that realizing just made. Without a compositor, apply_shape can shape
    // the window before its first map.
    window->measure_outer_size();
    window->apply_shape();
    if (window->spec_.visible) {
        gtk_widget_show(window->window_.get());
        // A window that cannot take focus is never presented, even when focused is asked for.
        if (window->spec_.focused && window->spec_.focusable) {
            gtk_window_present(GTK_WINDOW(window->window_.get()));
        }
    }
    return window;
}

void GtkShellWindow::build_window() {
    // The sink gives window_ a reference of its own, so the object lives until destroy resets
    // window_.
    window_ = GObjectPtr<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    auto* widget = window_.get();
    auto* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, spec_.title.c_str());
    gtk_window_set_default_size(window, spec_.inner_size.width, spec_.inner_size.height);
    if (spec_.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = spec_.min_inner_size->width;
        geometry.min_height = spec_.min_inner_size->height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, spec_.decorations);
    gtk_window_set_resizable(window, spec_.resizable);
    if (!spec_.resizable) {
        // GTK ignores the default size of a window that cannot be resized.
        gtk_widget_set_size_request(GTK_WIDGET(webview_.get()), spec_.inner_size.width,
                                    spec_.inner_size.height);
    }
    gtk_window_set_keep_above(window, spec_.always_on_top);
    if (spec_.all_workspaces) {
        gtk_window_stick(window);
    }
    // A window that cannot take focus stays off the taskbar and pager, and its webview cannot take
    // keyboard focus either.
    if (!spec_.focusable) {
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_widget_set_can_focus(GTK_WIDGET(webview_.get()), FALSE);
    } else if (!spec_.focused) {
        gtk_window_set_focus_on_map(window, FALSE);
    }
    if (spec_.transparent) {
        // Without an RGBA visual the window keeps the default one.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, visual);
        }
        // Keeps GTK from painting its own background over the clear parts.
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (auto css = window_css(spec_); !css.empty()) {
        // The style context keeps the provider, so the local reference can drop at the end of this
        // block.
        auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(webview_.get()));
}

void GtkShellWindow::connect_window_signals() {
    // Every handler gets this as its data, which is how destroy disconnects them all.
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete_cb), this);
    g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(on_active_changed_cb), this);
    // Show and hide share one handler, which reads the visibility afresh.
    g_signal_connect(window_.get(), "show", G_CALLBACK(on_visibility_cb), this);
    g_signal_connect(window_.get(), "hide", G_CALLBACK(on_visibility_cb), this);
    g_signal_connect(window_.get(), "map-event", G_CALLBACK(on_map_cb), this);
    g_signal_connect(window_.get(), "configure-event", G_CALLBACK(on_configure_cb), this);
}

void GtkShellWindow::destroy() {
    // Makes destroy run once, whether it comes from a failed create, an explicit call or the
    // destructor.
    if (destroyed_.exchange(true)) {
        return;
    }
    stop_reloads();
    if (content_manager_) {
        g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    }
    if (webview_) {
        g_signal_handlers_disconnect_by_data(webview_.get(), this);
    }
    if (shape_screen_ != nullptr) {
        g_signal_handlers_disconnect_by_data(shape_screen_, this);
    }
    // Disconnected before gtk_widget_destroy, so the signals that destroying emits, hide among
    // them, do not reach this object.
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        gtk_widget_destroy(window_.get());
    }
    window_ = {};
    webview_ = {};
}

shell::Result GtkShellWindow::request(std::function<void(GtkShellWindow&)> action) {
    // Fails early for the caller. The flag is checked again at run time, because destroy may come
    // between posting and running.
    if (destroyed_) {
        return window_gone();
    }
    // Always queued, so requests from every thread are carried out in the order made.
    post_to_main_loop([self = shared_from_this(), action = std::move(action)] {
        if (!self->destroyed_) {
            action(*self);
        }
    });
    return {};
}

shell::Result GtkShellWindow::show() {
    return request([](GtkShellWindow& self) { gtk_widget_show(self.window_.get()); });
}

shell::Result GtkShellWindow::hide() {
    return request([](GtkShellWindow& self) { gtk_widget_hide(self.window_.get()); });
}

shell::Result GtkShellWindow::unminimize() {
    return request(
        [](GtkShellWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.window_.get())); });
}

shell::Result GtkShellWindow::set_focus() {
    return request([](GtkShellWindow& self) {
        gtk_window_present_with_time(GTK_WINDOW(self.window_.get()),
                                     x11_server_time(self.window_.get()));
    });
}

shell::Result GtkShellWindow::set_position(shell::PhysicalPosition position) {
    return request([position](GtkShellWindow& self) {
        // GTK positions in logical pixels; the request is in physical ones.
        int scale = gtk_widget_get_scale_factor(self.window_.get());
        // Integer division: at scale 2, a physical position of (301, 201) becomes (150, 100).
        gtk_window_move(GTK_WINDOW(self.window_.get()), position.x / scale, position.y / scale);
    });
}

shell::Result GtkShellWindow::set_ignore_cursor_events(bool ignore) {
    // Stored before queueing, so a map that comes before this request runs already uses the new
    // value.
    click_through_ = ignore;
    return request([](GtkShellWindow& self) { self.apply_click_through(); });
}

void GtkShellWindow::apply_click_through() {
    if (destroyed_ || !gtk_widget_get_mapped(window_.get())) {
        return;  // applied again at the next map, since GTK resets it before that
    }
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    if (click_through_) {
        // An empty input region lets the pointer pass through to what lies below. nullptr brings
        // back the default input shape.
        CairoRegion empty(cairo_region_create());
        gdk_window_input_shape_combine_region(gdk_window, empty.get(), 0, 0);
    } else {
        gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
}

void GtkShellWindow::connect_shape_reports() {
    // Only a transparent window shaped by its page gets reports. For any other window
    // shape_screen_ stays null, and apply_shape does nothing.
    if (!spec_.shaped_by_page || !spec_.transparent) {
        return;
    }
    if (!webkit_user_content_manager_register_script_message_handler(content_manager_.get(),
                                                                     shape_handler)) {
        return;  // without reports the window stays as drawn: black corners, nothing lost
    }
    g_signal_connect(content_manager_.get(),
                     (std::string("script-message-received::") + shape_handler).c_str(),
                     G_CALLBACK(on_shape_message_cb), this);
    // Kept so destroy can disconnect from the screen. Being non-null also marks the window as
    // shaped.
    shape_screen_ = gtk_widget_get_screen(window_.get());
    g_signal_connect(shape_screen_, "composited-changed", G_CALLBACK(on_composited_changed_cb),
                     this);
}

void GtkShellWindow::apply_shape() {
    if (destroyed_ || shape_screen_ == nullptr) {
        return;
    }
    // A compositing manager blends the clear parts with what lies below.
    if (gdk_screen_is_composited(shape_screen_)) {
        // Clears any shape set while there was no compositor.
        x11_set_bounding_shape(window_.get(), std::nullopt);
        return;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    if (gdk_window == nullptr) {
        return;  // shaped once realized
    }
    // The window's size in device pixels, which clips the rows.
    int scale = gdk_window_get_scale_factor(gdk_window);
    shell::PhysicalSize size{gdk_window_get_width(gdk_window) * scale,
                             gdk_window_get_height(gdk_window) * scale};
    x11_set_bounding_shape(window_.get(), rounded_box_rows(page_shape_, scale, size));
}

void GtkShellWindow::on_shape_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                         gpointer data) noexcept {
    guard_callback("shape report", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        auto report = read_shape_report(webkit_javascript_result_get_js_value(result));
        // A malformed report leaves the last shape in place.
        if (!report) {
            return;
        }
        // A [] report stores no box, so the window shows nothing until a box is reported.
        self->page_shape_ = *report;
        self->apply_shape();
    });
}

void GtkShellWindow::on_composited_changed_cb(GdkScreen*, gpointer data) noexcept {
    guard_callback("compositing change",
                   [&] { static_cast<GtkShellWindow*>(data)->apply_shape(); });
}

std::optional<shell::PhysicalSize> GtkShellWindow::outer_size() const {
    // outer_size_ is written on the main thread by measure_outer_size and read from any thread.
    std::lock_guard lock(mutex_);
    return outer_size_;
}

void GtkShellWindow::set_event_handler(std::function<void(const shell::WindowEvent&)> handler) {
    std::lock_guard lock(mutex_);
    event_handler_ = std::move(handler);
}

void GtkShellWindow::emit_event(shell::WindowEventKind kind) {
    // The handler is copied under the lock and called outside it. A handler may then call
    // set_event_handler without deadlocking, or take its time without blocking other threads.
    std::function<void(const shell::WindowEvent&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = event_handler_;
    }
    if (handler) {
        handler(shell::WindowEvent{kind});
    }
}

gboolean GtkShellWindow::on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    // A close request never destroys a window: later requests would reach a dead
    // webview. What a close means is the handler's choice.
    guard_callback("close request", [&] {
        static_cast<GtkShellWindow*>(data)->emit_event(shell::WindowEventKind::close_requested);
    });
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

void GtkShellWindow::on_active_changed_cb(GObject*, GParamSpec*, gpointer data) noexcept {
    guard_callback("focus change", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        // A focus loss that leaves the input focus here is a keyboard grab.
        bool active = gtk_window_is_active(GTK_WINDOW(self->window_.get())) != FALSE ||
                      x11_has_input_focus(self->window_.get());
        // Emits only on a real change, so repeated notifications in the same state stay silent.
        if (self->focused_.exchange(active) != active) {
            self->emit_event(active ? shell::WindowEventKind::focus_gained
                                    : shell::WindowEventKind::focus_lost);
        }
    });
}

void GtkShellWindow::on_visibility_cb(GtkWidget* widget, gpointer data) noexcept {
    static_cast<GtkShellWindow*>(data)->visible_ = gtk_widget_get_visible(widget) != FALSE;
}

gboolean GtkShellWindow::on_map_cb(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    static_cast<GtkShellWindow*>(data)->apply_click_through();
    static_cast<GtkShellWindow*>(data)->apply_shape();
    // FALSE lets GTK's other map handlers run.
    return FALSE;
}

void GtkShellWindow::measure_outer_size() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    if (gdk_window == nullptr) {
        return;
    }
    GdkRectangle frame{};
    // The frame extents include any decorations, which is what makes this the outer size.
    gdk_window_get_frame_extents(gdk_window, &frame);
    int scale = gdk_window_get_scale_factor(gdk_window);
    std::lock_guard lock(mutex_);
    // A frame of 800×600 at scale 2 is stored as 1600×1200.
    outer_size_ = shell::PhysicalSize{frame.width * scale, frame.height * scale};
}

gboolean GtkShellWindow::on_configure_cb(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guard_callback("window configure",
                   [&] { static_cast<GtkShellWindow*>(data)->measure_outer_size(); });
    // FALSE lets GTK go on handling the configure event.
    return FALSE;
}

}  // namespace velmora::linux_shell
