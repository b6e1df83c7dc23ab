#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/gobject.ptr.hpp"
#include "shell/page_call.hpp"
#include "shell/reload_backoff.hpp"
#include "shell/window.hpp"

namespace velmora::linux_shell {

// The program's one web context, and the first webview, whose web process later
// webviews share.
struct WebProcessShare {
    WebKitWebContext* context = nullptr;
    WebKitWebView* related_view = nullptr;
};

// A rounded box in the window's logical pixels, as a shaped window's page reports it.
struct PageShape {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;
};

// One top-level GTK window holding one webview of the same label. Requests may
// come from any thread; GTK and WebKit are only touched on the main thread, and
// the object is released there too, wherever its last reference drops. The
// window part lives in gtk.window.cpp, the webview part in wkg.webview.cpp.
class GtkShellWindow final : public shell::Window,
                             public shell::Webview,
                             public std::enable_shared_from_this<GtkShellWindow> {
  public:
    static tl::expected<std::shared_ptr<GtkShellWindow>, std::string> create(
        shell::WindowSpec spec, const WebProcessShare& share, shell::PageCallHost page_call_host);

    GtkShellWindow(const GtkShellWindow&) = delete;
    GtkShellWindow& operator=(const GtkShellWindow&) = delete;

    std::string label() const override { return label_; }
    shell::Webview& webview() override { return *this; }
    shell::Result show() override;
    shell::Result hide() override;
    shell::Result unminimize() override;
    shell::Result set_focus() override;
    shell::Result set_position(shell::PhysicalPosition position) override;
    shell::Result set_ignore_cursor_events(bool ignore) override;
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }
    std::optional<shell::PhysicalSize> outer_size() const override;
    void set_event_handler(std::function<void(const shell::WindowEvent&)> handler) override;

    std::optional<std::string> url() const override;
    shell::Result navigate(std::string url) override;
    shell::Result evaluate_script(std::string script) override;

    // Each committed document gets the next number; channels belong to one.
    std::uint64_t document_generation() const { return document_generation_; }
    // Queues a channel entry for that document; false once it is gone. Entries
    // reach the page together, in order, at most a short delivery interval later.
    bool queue_channel_message(std::uint64_t generation, std::string entry);
    const shell::PageCallHost& page_call_host() const { return page_call_host_; }

    WebKitWebView* web_view() const { return webview_.get(); }

    // Main thread only. Takes the window off the screen for good; later requests fail.
    void destroy();

  private:
    GtkShellWindow(shell::WindowSpec spec, shell::PageCallHost page_call_host);
    ~GtkShellWindow() override;
    static void release(GtkShellWindow* window);

    shell::Result build_webview(const WebProcessShare& share);
    void build_window();
    void connect_webview_signals();
    void connect_window_signals();
    // Carries out a request on the main thread while the window still exists.
    shell::Result request(std::function<void(GtkShellWindow&)> action);
    void emit_event(shell::WindowEventKind kind);
    void apply_click_through();
    void connect_shape_reports();
    // Main thread only: the bounding shape for the screen's compositing as it is now.
    void apply_shape();
    void measure_outer_size();
    void flush_channel_messages();
    void run_script(const std::string& script);
    void show_load_error(const std::string& url, const std::string& reason);
    // A failed load is tried again until one succeeds or another is asked for.
    void retry_later(const std::string& url);
    void retry_now();
    void stop_retrying();
    void note_load_started();
    void reload_after_crash(std::chrono::milliseconds delay);
    void stop_reloads();

    static gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*,
                                        WebKitPolicyDecisionType, gpointer) noexcept;
    static GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;
    static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer) noexcept;
    static gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                      gpointer) noexcept;
    static void on_uri_changed_cb(GObject*, GParamSpec*, gpointer) noexcept;
    static gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue*,
                                         WebKitScriptMessageReply*, gpointer) noexcept;
    static void on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer) noexcept;
    static void on_network_changed_cb(GNetworkMonitor*, gboolean, gpointer) noexcept;
    static gboolean on_retry_due_cb(gpointer) noexcept;
    static gboolean on_reload_due_cb(gpointer) noexcept;
    static gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer) noexcept;
    static void on_active_changed_cb(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_visibility_cb(GtkWidget*, gpointer) noexcept;
    static gboolean on_map_cb(GtkWidget*, GdkEvent*, gpointer) noexcept;
    static gboolean on_configure_cb(GtkWidget*, GdkEvent*, gpointer) noexcept;
    static void on_shape_message_cb(WebKitUserContentManager*, WebKitJavascriptResult*,
                                    gpointer) noexcept;
    static void on_composited_changed_cb(GdkScreen*, gpointer) noexcept;

    shell::WindowSpec spec_;
    shell::PageCallHost page_call_host_;
    std::string label_;
    GObjectPtr<GtkWidget> window_;
    GObjectPtr<WebKitWebView> webview_;
    GObjectPtr<WebKitUserContentManager> content_manager_;

    std::atomic<bool> visible_{false};
    std::atomic<bool> focused_{false};
    std::atomic<bool> click_through_{false};
    std::atomic<std::uint64_t> document_generation_{0};
    std::atomic<bool> destroyed_{false};

    mutable std::mutex mutex_;
    std::optional<std::string> url_;
    std::optional<shell::PhysicalSize> outer_size_;
    std::function<void(const shell::WindowEvent&)> event_handler_;
    std::vector<std::pair<std::uint64_t, std::string>> channel_outbox_;
    bool flush_scheduled_ = false;

    // Main thread only: loading again after a failure or a crash.
    std::optional<std::string> retry_url_;
    shell::RetryInterval retry_interval_;
    guint retry_source_ = 0;
    bool error_page_pending_ = false;
    bool showing_error_page_ = false;
    shell::CrashBackoff crash_backoff_;
    guint reload_source_ = 0;

    // Main thread only: the rounded box the page last reported; none draws nothing.
    std::optional<PageShape> page_shape_;
    GdkScreen* shape_screen_ = nullptr;
};

}  // namespace velmora::linux_shell
