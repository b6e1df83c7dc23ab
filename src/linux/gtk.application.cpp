/*
 * Builds and runs the GTK application on X11. build() starts GTK and registers a GtkApplication,
 * which decides whether this process is the primary instance or a remote one. It connects the
 * application's signals and, only in the primary, installs the platform services and quit-signal
 * handlers. The startup signal holds the application and posts the setup to the main loop, so
 * setup runs only once run() starts dispatching. Windows share one web context and live in a
 * mutex-guarded list. exit() records a status and posts a quit; after the loop ends, tear_down
 * closes the main-loop queue, destroys the windows, shuts the runtime down and may end the process
 * with _Exit.
 */
#include "linux/gtk.application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "linux/ayatana.tray.hpp"
#include "linux/curl.https.hpp"
#include "linux/gdk.monitors.hpp"
#include "linux/gio.bundle_links.hpp"
#include "linux/gio.deep_links.hpp"
#include "linux/gio.url_opener.hpp"
#include "linux/glib.callback_guard.hpp"
#include "linux/glib.log.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gobject.ptr.hpp"
#include "linux/gtk.clipboard.hpp"
#include "linux/gtk.window.hpp"
#include "linux/pulse.audio.hpp"
#include "linux/wkg.cookies.hpp"
#include "linux/wkg.scheme.hpp"
#include "linux/x11.shortcuts.hpp"
#include "linux/xtest.keyboard.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::linux_shell {
namespace {

// Serves both as the shell::App that setup and command code call back into, and as the Application
// that runs the loop. GLib callbacks get `this` as their user data, so the object must outlive the
// loop and any task that uses it.
class GtkApp final : public shell::App, public Application {
  public:
    // The arguments are copied into strings so that run() can later hand g_application_run mutable
    // char pointers into them.
    GtkApp(shell::AppSpec spec, int argc, char** argv)
        : spec_(std::move(spec)), args_(argv, argv + argc) {}

    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    // tear_down runs at most once, so after run() this call returns at once. When run() never ran
    // (a failed build), it still closes the queue and shuts the runtime down, and it may end the
    // process without returning.
    ~GtkApp() override {
        int status = 0;
        {
            std::lock_guard lock(exit_mutex_);
            status = exit_code_;
        }
        tear_down(status);
    }

    shell::Result build() {
        route_platform_log();
        // Only the X11 backend is allowed; the shortcuts and keyboard services below are built on
        // the X11 display. gtk_init_check fails when no such display opens.
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) {
            return tl::unexpected(std::string("cannot open the X11 display"));
        }
        application_ = GObjectPtr<GtkApplication>::adopt(
            gtk_application_new(spec_.application_id.c_str(),
                                static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                               G_APPLICATION_HANDLES_OPEN)));
        auto* application = G_APPLICATION(application_.get());
        g_signal_connect(application, "startup", G_CALLBACK(on_startup_cb), this);
        g_signal_connect(application, "command-line", G_CALLBACK(on_command_line_cb), this);
        g_signal_connect(application, "activate", G_CALLBACK(on_activate_cb), this);
        g_signal_connect(application, "open", G_CALLBACK(on_open_cb), this);
        GError* raw_error = nullptr;
        // Registration decides primary or remote: when a process with the same application id is
        // already registered, this one becomes remote. A failure without a GError still gives a
        // message.
        if (!g_application_register(application, nullptr, &raw_error)) {
            GErrorPtr error(raw_error);
            return tl::unexpected(std::string(error ? error->message : "registration failed"));
        }
        // remote_ gates everything below it: a remote instance installs no services and no signal
        // handlers, and its run() only forwards its command line.
        remote_ = g_application_get_is_remote(application) != FALSE;
        if (!remote_) {
            // A session logout or ^C is a quit like any other.
            g_unix_signal_add(SIGTERM, on_quit_signal_cb, this);
            g_unix_signal_add(SIGINT, on_quit_signal_cb, this);
            services_.manage<shell::Tray>(make_ayatana_tray());
            deep_links_ = make_gio_deep_links(args_, spec_.deep_link_schemes);
            // deep_links_ is also kept here, because on_open_cb delivers links to it directly.
            services_.manage<shell::DeepLinks>(deep_links_);
            auto shortcuts = make_x11_shortcuts(gdk_display_get_default());
            // A failing shortcuts setup fails the whole build, whereas the other services are
            // installed without a check.
            if (!shortcuts) {
                return tl::unexpected(shortcuts.error());
            }
            services_.manage<shell::Shortcuts>(*std::move(shortcuts));
            services_.manage<shell::Https>(make_curl_https(runtime_.stop_token()));
            // Updates is given the Https service, so Https must already be managed at this point.
            if (spec_.make_updates) {
                services_.manage<shell::Updates>(spec_.make_updates(services_.get<shell::Https>()));
            }
            tidy_bundle_in_background();
            // The cookie manager is looked up by window label at each use, so windows created
            // later are found too.
            services_.manage<shell::Cookies>(make_webkit_cookies(
                [this](std::string_view label) { return cookie_manager(label); }));
            services_.manage<shell::Clipboard>(make_gtk_clipboard());
            services_.manage<shell::Keyboard>(
                make_xtest_keyboard(gdk_display_get_name(gdk_display_get_default())));
            services_.manage<shell::AudioHost>(make_pulse_audio_host());
        }
        // The icon and the main-thread poster are set for a remote instance as well.
        set_default_window_icon();
        runtime_.set_main_thread_poster(
            [](std::function<void()> job) { post_to_main_loop(std::move(job)); });
        return {};
    }

    int run() override {
        // The pointers refer into args_, which stays alive and unchanged for the whole call.
        std::vector<char*> argv;
        for (auto& arg : args_) {
            argv.push_back(arg.data());
        }
        // A remote instance forwards its command line and answers the primary's status.
        int status = g_application_run(G_APPLICATION(application_.get()),
                                       static_cast<int>(argv.size()), argv.data());
        // In the primary, the code recorded by exit() or by a failed setup replaces whatever
        // g_application_run returned. A remote instance keeps the status the primary answered.
        if (!remote_) {
            std::lock_guard lock(exit_mutex_);
            status = exit_code_;
        }
        tear_down(status);
        return status;
    }

    tl::expected<std::shared_ptr<shell::Window>, std::string> create_window(
        shell::WindowSpec spec) override {
        // A missing command_entry makes every invocation answer false.
        shell::PageCallHost host{spec_.permission_check, [this](shell::Invocation& invocation) {
                                     return spec_.command_entry &&
                                            spec_.command_entry(*this, invocation);
                                 }};
        // The web context is made with the first window, and every later window reuses it.
        if (!web_context_) {
            web_context_ = make_web_context(spec_.schemes);
        }
        WebProcessShare share{web_context_.get(), nullptr};
        {
            std::lock_guard lock(windows_mutex_);
            // The first window in the list, when there is one, is passed as the related view; the
            // very first window gets none.
            if (!windows_.empty()) {
                share.related_view = windows_.front()->web_view();
            }
        }
        auto window = GtkShellWindow::create(std::move(spec), share, std::move(host));
        if (!window) {
            return tl::unexpected(window.error());
        }
        // A window joins the list only once creation has succeeded, so a failed creation leaves
        // the list unchanged.
        std::lock_guard lock(windows_mutex_);
        windows_.push_back(*window);
        return std::shared_ptr<shell::Window>(*window);
    }

    // Answers null when no window has the label or when its web view is gone; otherwise it answers
    // the cookie manager of that view's website data manager.
    WebKitCookieManager* cookie_manager(std::string_view label) const {
        auto found = std::dynamic_pointer_cast<GtkShellWindow>(window(label));
        if (!found || found->web_view() == nullptr) {
            return nullptr;
        }
        return webkit_website_data_manager_get_cookie_manager(
            webkit_web_view_get_website_data_manager(found->web_view()));
    }

    // A linear search under the lock: if two windows share a label, the one created first is
    // found.
    std::shared_ptr<shell::Window> window(std::string_view label) const override {
        std::lock_guard lock(windows_mutex_);
        for (const auto& window : windows_) {
            if (window->label() == label) {
                return window;
            }
        }
        return nullptr;
    }

    std::vector<std::shared_ptr<shell::Window>> windows() const override {
        std::lock_guard lock(windows_mutex_);
        // Answers a copy, so callers can iterate without holding windows_mutex_.
        return {windows_.begin(), windows_.end()};
    }

    const shell::StateRegistry& state() const override { return spec_.state; }
    const shell::ServiceRegistry& services() const override { return services_; }
    Runtime& runtime() override { return runtime_; }
    const Clock& clock() const override { return system_clock(); }

    shell::Result open_url(const std::string& url) override {
        return open_with_default_handler(url);
    }

    void post_to_main(std::function<void()> job) override { post_to_main_loop(std::move(job)); }

    std::optional<shell::PhysicalPosition> cursor_position() const override {
        return pointer_position();
    }

    std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point) const override {
        return linux_shell::monitor_at(point);
    }

    std::optional<shell::Monitor> primary_monitor() const override {
        return linux_shell::primary_monitor();
    }

    // The code is stored before the quit is posted, so run() reads it once the loop ends; when
    // exit() is called more than once before then, the last code wins. The quit always runs on the
    // main thread, whatever thread calls exit(). After the queue has closed, the quit job is
    // dropped unrun.
    void exit(int code) override {
        {
            std::lock_guard lock(exit_mutex_);
            exit_code_ = code;
        }
        post_to_main_loop([this] { g_application_quit(G_APPLICATION(application_.get())); });
    }

  private:
    // A bundle registers itself for its links and drops what an interrupted
    // install left beside it; neither holds up the window.
    void tidy_bundle_in_background() {
        // Without a bundle there is nothing to register or tidy.
        if (!spec_.bundle) {
            return;
        }
        // The task captures copies of the bundle, schemes and tidy function, not `this`.
        runtime_.spawn_blocking(
            [bundle = *spec_.bundle, schemes = spec_.deep_link_schemes, tidy = spec_.tidy_bundle] {
                register_bundle_for_user(bundle, schemes);
                if (tidy) {
                    tidy(bundle);
                }
            });
    }

    // Once the main loop has ended. Quitting waits at most the runtime's short
    // grace for tasks, however long they would block.
    void tear_down(int status) {
        // The exchange makes a second call (run() followed by the destructor) return at once.
        if (std::exchange(torn_down_, true)) {
            return;
        }
        // Nothing will run queued main-thread jobs any more; dropping them
        // wakes the tasks that wait for them.
        close_main_loop_queue();
        // The windows are destroyed from a copy, so that destroy() runs without windows_mutex_
        // held.
        std::vector<std::shared_ptr<GtkShellWindow>> windows;
        {
            std::lock_guard lock(windows_mutex_);
            windows = windows_;
        }
        for (auto& window : windows) {
            window->destroy();
        }
        // What the ending tasks post meanwhile is released here, on the main
        // thread, rather than on theirs.
        auto report = runtime_.shutdown(default_shutdown_grace, release_dropped_main_loop_jobs);
        // Releases whatever was posted and dropped right up to the end of the shutdown.
        release_dropped_main_loop_jobs();
        // No detached threads means every task ended, so normal destruction can go on.
        if (report.detached == 0) {
            return;
        }
        // The threads left behind may still use this object and the program's
        // statics: ending here, without destructors or exit handlers, keeps
        // them from seeing either torn down.
        log_line(LogArea::shell,
                 "quitting with " + std::to_string(report.detached) + " task threads still busy");
        // _Exit skips stdio's flushing, so buffered output is written out here first.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }

    void set_default_window_icon() const {
        const auto& pixels = spec_.window_icon_rgba;
        // The buffer must hold exactly width × height RGBA pixels; a 32×32 icon, for example,
        // needs 32 × 32 × 4 = 4096 bytes. Converting to size_t before multiplying keeps the
        // product from overflowing int. A mismatched or empty buffer leaves the default icon
        // unset.
        if (pixels.size() != static_cast<std::size_t>(spec_.window_icon_width) *
                                 static_cast<std::size_t>(spec_.window_icon_height) * 4 ||
            pixels.empty()) {
            return;
        }
        // The pixels are static data; GDK only borrows them.
        auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec_.window_icon_width,
            spec_.window_icon_height, spec_.window_icon_width * 4, nullptr, nullptr));
        gtk_window_set_default_icon(icon.get());
    }

    // Feeds the reopen event, which tells its handler whether any window is showing.
    bool any_window_visible() const {
        std::lock_guard lock(windows_mutex_);
        for (const auto& window : windows_) {
            if (window->is_visible()) {
                return true;
            }
        }
        return false;
    }

    // Runs once on the main loop after startup. A failed setup prints its error, records the
    // failure status and quits, and the ready event is then never sent. With no setup, ready is
    // sent at once.
    void run_setup() {
        if (spec_.setup) {
            if (auto ready = spec_.setup(*this); !ready) {
                g_printerr("error while running Velmora desktop: setup failed: %s\n",
                           ready.error().c_str());
                {
                    std::lock_guard lock(exit_mutex_);
                    exit_code_ = shell::failure_exit_status;
                }
                g_application_quit(G_APPLICATION(application_.get()));
                return;
            }
        }
        if (spec_.run_event) {
            spec_.run_event(*this, {shell::RunEventKind::ready});
        }
    }

    // The hold keeps the application running while no window is open. Setup is posted rather than
    // run inside the startup signal, so it runs once the loop dispatches.
    static void on_startup_cb(GApplication* application, gpointer data) noexcept {
        auto* self = static_cast<GtkApp*>(data);
        g_application_hold(application);
        guard_callback("start-up", [self] { post_to_main_loop([self] { self->run_setup(); }); });
    }

    // Only a remote launch reaches the single-instance handler, and only when one is set; the
    // primary's own command line is ignored here. Returning 0 gives the remote instance its exit
    // status.
    static int on_command_line_cb(GApplication*, GApplicationCommandLine* command_line,
                                  gpointer data) noexcept {
        auto* self = static_cast<GtkApp*>(data);
        if (!g_application_command_line_get_is_remote(command_line) ||
            !self->spec_.single_instance) {
            return 0;
        }
        // The arguments and working directory are copied before the command line object goes away.
        // The handler then runs on a runtime task, off the main loop.
        guard_callback("second launch", [&] {
            int argc = 0;
            auto** argv = g_application_command_line_get_arguments(command_line, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            // A missing working directory is passed on as an empty string.
            const gchar* cwd = g_application_command_line_get_cwd(command_line);
            self->runtime_.spawn(
                [self, args = std::move(args), directory = std::string(cwd != nullptr ? cwd : "")] {
                    self->spec_.single_instance(*self, args, directory);
                });
        });
        return 0;
    }

    static void on_activate_cb(GApplication*, gpointer data) noexcept {
        guard_callback("reopen", [data] {
            auto* self = static_cast<GtkApp*>(data);
            if (self->spec_.run_event) {
                self->spec_.run_event(*self,
                                      {shell::RunEventKind::reopen, self->any_window_visible()});
            }
        });
    }

    // org.freedesktop.Application.Open: links opened while the program runs.
    static void on_open_cb(GApplication*, GFile** files, gint count, gchar*,
                           gpointer data) noexcept {
        // A remote instance has no deep links, so it ignores opened files. A URI that cannot be
        // had for a file is skipped, and the rest are delivered as one batch.
        guard_callback("open", [&] {
            auto* self = static_cast<GtkApp*>(data);
            if (!self->deep_links_) {
                return;
            }
            std::vector<std::string> links;
            for (gint i = 0; i < count; ++i) {
                GCharPtr uri(g_file_get_uri(files[i]));
                if (uri) {
                    links.emplace_back(uri.get());
                }
            }
            self->deep_links_->deliver(links);
        });
    }

    // Keeping the source means a repeated SIGTERM or SIGINT again asks for exit(0), which resets
    // the status to 0.
    static gboolean on_quit_signal_cb(gpointer data) noexcept {
        guard_callback("quit signal", [data] { static_cast<GtkApp*>(data)->exit(0); });
        return G_SOURCE_CONTINUE;
    }

    shell::AppSpec spec_;
    std::vector<std::string> args_;
    GObjectPtr<GtkApplication> application_;
    // Set once, by build(); it decides what build() installs and whether run() overrides the
    // returned status.
    bool remote_ = false;
    GObjectPtr<WebKitWebContext> web_context_;
    shell::ServiceRegistry services_;
    std::shared_ptr<GioDeepLinks> deep_links_;
    Runtime runtime_;
    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<GtkShellWindow>> windows_;
    // Guards exit_code_, which exit() may write from any thread.
    std::mutex exit_mutex_;
    int exit_code_ = 0;
    bool torn_down_ = false;
};

}  // namespace

// When build() fails, the error is answered and the GtkApp is destroyed here, so its destructor
// runs tear_down.
tl::expected<std::unique_ptr<Application>, std::string> build_application(shell::AppSpec spec,
                                                                          int argc, char** argv) {
    auto app = std::make_unique<GtkApp>(std::move(spec), argc, argv);
    if (auto built = app->build(); !built) {
        return tl::unexpected(built.error());
    }
    return app;
}

}  // namespace velmora::linux_shell
