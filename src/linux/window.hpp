#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/gobject_ptr.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace velmora::linux_shell {

// What a webview needs from the application to serve its page API.
struct PageApiHost {
    shell::PermissionCheck permission_check;
    std::function<bool(shell::Invocation&)> command_entry;
};

// The program's one web context, and the first webview, whose web process later
// webviews share.
struct WebProcessShare {
    WebKitWebContext* context = nullptr;
    WebKitWebView* related_view = nullptr;
};

// An ephemeral context with the program's URI schemes, display-isolated.
GObjectPtr<WebKitWebContext> make_web_context(
    const std::map<std::string, shell::SchemeHandler>& schemes);

// One top-level window with one webview of the same label. Requests may come
// from any thread; GTK is only touched on the main thread.
class GtkShellWindow final : public shell::Window,
                             public shell::Webview,
                             public std::enable_shared_from_this<GtkShellWindow> {
  public:
    static tl::expected<std::shared_ptr<GtkShellWindow>, std::string> create(
        shell::WindowSpec spec, const WebProcessShare& share, const PageApiHost& page_api_host);
    ~GtkShellWindow() override;

    std::string label() const override { return label_; }
    shell::Webview& webview() override { return *this; }
    shell::Status show() override;
    shell::Status hide() override;
    shell::Status unminimize() override;
    shell::Status set_focus() override;
    shell::Status set_position(shell::PhysicalPosition position) override;
    shell::Status set_ignore_cursor_events(bool ignore) override;
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }
    std::optional<shell::PhysicalSize> outer_size() const override;
    void set_event_handler(std::function<void(shell::WindowEvent&)> handler) override;

    std::optional<std::string> url() const override;
    shell::Status navigate(std::string url) override;
    void evaluate_script(std::string script) override;

    // Channel support: the document a channel belongs to, and queued delivery.
    std::uint64_t document_generation() const { return document_generation_; }
    bool queue_channel_message(std::uint64_t generation, std::string entry);

    WebKitWebView* web_view() const { return webview_; }

    void destroy();

  private:
    GtkShellWindow(shell::WindowSpec spec, const PageApiHost& host);
    shell::Status build(const WebProcessShare& share);
    // Carries out a request on the main thread while the window still exists.
    shell::Status request(std::function<void(GtkShellWindow&)> action);
    void apply_click_through();
    void flush_channel_messages();
    void run_script(const std::string& script);

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_uri_changed(GObject*, GParamSpec*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_active_changed(GObject*, GParamSpec*, gpointer);
    static void on_visibility(GtkWidget*, gpointer);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*,
                                      WebKitScriptMessageReply*, gpointer);

    shell::WindowSpec spec_;
    PageApiHost host_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* webview_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_manager_;

    std::atomic<bool> visible_{false};
    std::atomic<bool> focused_{false};
    std::atomic<bool> click_through_{false};
    std::atomic<std::uint64_t> document_generation_{0};
    std::atomic<bool> destroyed_{false};

    mutable std::mutex mutex_;
    std::optional<std::string> url_;
    std::optional<shell::PhysicalSize> outer_size_;
    std::function<void(shell::WindowEvent&)> event_handler_;
    std::vector<std::pair<std::uint64_t, std::string>> channel_outbox_;
    bool flush_scheduled_ = false;
};

}  // namespace velmora::linux_shell
