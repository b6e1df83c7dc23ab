// The webview half of GtkShellWindow: page scripts, policies, loads, script
// evaluation and channel delivery.
#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gtk.window.hpp"
#include "linux/wkg.footprint.hpp"
#include "linux/wkg.page_api.hpp"
#include "linux/wkg.page_scripts.hpp"
#include "shell/load_error_page.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

// The isolated world that holds the relay script and the message handler; the page's main world
// cannot reach that handler.
constexpr char page_api_world[] = "velmora";
// Must match window.webkit.messageHandlers.velmora in the relay and the "::velmora" signal detail
// connected in build_webview.
constexpr char page_api_handler[] = "velmora";

// Channel messages wait this long and go to the page in one evaluation: a
// microphone sends one message per audio fragment, and each evaluation costs
// the web process a script to parse and a task to run, far more than the
// samples themselves.
constexpr guint channel_delivery_interval_ms = 40;

using UserScript = Handle<WebKitUserScript, webkit_user_script_unref>;
using WebsitePolicies = GObjectPtr<WebKitWebsitePolicies>;

// A null world injects into the page's main world; scripts default to the top frame only and
// always run at document start, before the page's own scripts. The manager keeps its own
// reference, so the handle can release this one.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
    UserScript script(
        world == nullptr
            ? webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

// Loads the policy stopped itself, or that the user moved away from, are not failures.
bool is_deliberate_stop(const GError* error) {
    // Any policy-domain error counts as deliberate; `error` must be non-null, which load-failed
    // always provides.
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           error->domain == WEBKIT_POLICY_ERROR;
}

// A termination that the program requested through the API gets the generic wording.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "ran out of memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            break;
    }
    return "was ended";
}

// Null before the view has any address.
std::string current_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
}

// A source id of 0 means no source; zeroing makes repeat calls harmless.
void remove_source(guint& source) {
    if (source != 0) {
        g_source_remove(source);
        source = 0;
    }
}

}  // namespace

// The content manager gets all its scripts before the view exists. The page API goes into every
// frame of the main world, and the relay and handler go into the isolated world. If the handler
// cannot be registered, no view is built.
shell::Result GtkShellWindow::build_webview(const WebProcessShare& share) {
    content_manager_ =
        GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto* manager = content_manager_.get();
    if (spec_.page_api) {
        add_script(manager, page_api_script(), nullptr, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
        add_script(manager, relay_script(), page_api_world);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                manager, page_api_handler, page_api_world)) {
            return tl::unexpected(std::string("cannot register the page API handler"));
        }
        // `this` is passed raw, so the window must outlive the content manager's signal.
        g_signal_connect(manager, "script-message-with-reply-received::velmora",
                         G_CALLBACK(on_script_message_cb), this);
    }
    // The spec's own scripts run in the main world of the top frame only.
    for (const auto& script : spec_.document_start_scripts) {
        add_script(manager, script, nullptr);
    }

    // Allows media to autoplay without a user gesture.
    auto policies = WebsitePolicies::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    // Settings go in at construction: a related view's page is made at once, and
    // switching its rendering mode afterwards stalls the shared web process.
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    apply_footprint_settings(settings.get(), spec_.transparent);
    if (spec_.user_agent) {
        webkit_settings_set_user_agent(settings.get(), spec_.user_agent->c_str());
    }
    // The popup blocker would drop a scripted window.open before the new-window
    // policy is asked; the policy decides, and no window is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    // A related view shares the first view's web process: one process for the program.
    auto* view = share.related_view != nullptr
                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", share.related_view,
                                    "user-content-manager", manager, "website-policies",
                                    policies.get(), "settings", settings.get(), nullptr)
                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", share.context,
                                    "user-content-manager", manager, "website-policies",
                                    policies.get(), "settings", settings.get(), nullptr);
    // The new view starts with a floating reference; sinking it gives webview_ one strong
    // reference of its own.
    webview_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    if (spec_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webview_.get(), &clear);
    } else if (spec_.background) {
        // Channels given as 0 to 255 become fractions: a red of 128 becomes about 0.502.
        GdkRGBA colour{spec_.background->red / 255.0, spec_.background->green / 255.0,
                       spec_.background->blue / 255.0, spec_.background->alpha / 255.0};
        webkit_web_view_set_background_color(webview_.get(), &colour);
    }
    return {};
}

// The webview's signals go with the view, but the network monitor is a process-wide object that
// outlives the window, so stop_reloads disconnects it.
void GtkShellWindow::connect_webview_signals() {
    auto* view = webview_.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy_cb), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create_cb), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_cb), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed_cb), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed_cb), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb),
                     this);
    g_signal_connect(g_network_monitor_get_default(), "network-changed",
                     G_CALLBACK(on_network_changed_cb), this);
}

// Safe to repeat, because remove_source zeroes each id it removes.
void GtkShellWindow::stop_reloads() {
    g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), this);
    remove_source(retry_source_);
    remove_source(reload_source_);
}

// url_ is also read from other threads through WindowCallSource::current_url, so reads and writes
// take the mutex.
std::optional<std::string> GtkShellWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// The URL is moved into the lambda given to request, which runs it against the view.
shell::Result GtkShellWindow::navigate(std::string url) {
    return request([url = std::move(url)](GtkShellWindow& self) {
        webkit_web_view_load_uri(self.webview_.get(), url.c_str());
    });
}

shell::Result GtkShellWindow::evaluate_script(std::string script) {
    return request([script = std::move(script)](GtkShellWindow& self) { self.run_script(script); });
}

// With no callback, the result and any script error are dropped.
void GtkShellWindow::run_script(const std::string& script) {
    // Nothing waits for the result.
    webkit_web_view_evaluate_javascript(webview_.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Called from any thread by PageChannel. Only the message that finds flush_scheduled_ false
// schedules a flush, so three messages within 40 ms share one timer and one evaluation. Returns
// false when the window is destroyed or the document has changed.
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
        // Timers belong to the main context; a weak reference lets the window go meanwhile.
        post_to_main_loop([weak = weak_from_this()] {
            // The timeout is added from the main loop; its destroy notify deletes the boxed
            // weak_ptr even if the source is removed without firing.
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, channel_delivery_interval_ms,
                [](gpointer data) -> gboolean {
                    if (auto self = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock()) {
                        guard_callback("channel delivery", [&] { self->flush_channel_messages(); });
                    }
                    return G_SOURCE_REMOVE;
                },
                new std::weak_ptr<GtkShellWindow>(weak),
                [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
        });
    }
    return true;
}

// Swapping under the lock and clearing flush_scheduled_ lets the next message schedule a fresh
// timer while this batch is sent. Entries queued for an earlier document, for example before a
// navigation committed, are skipped.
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
    std::string entries;
    for (auto& [generation, entry] : outbox) {
        if (generation != document_generation_) {
            continue;
        }
        // Entries are joined with commas for channel_delivery_script.
        entries += entries.empty() ? "" : ",";
        entries += entry;
    }
    if (!entries.empty()) {
        run_script(shell::channel_delivery_script(entries));
    }
}

// error_page_pending_ is set before the load, so note_load_started can recognise it. The alternate
// HTML is loaded under the failed address, so that the address stays the page's address.
void GtkShellWindow::show_load_error(const std::string& url, const std::string& reason) {
    auto page = shell::load_error_page(url, reason);
    error_page_pending_ = true;
    webkit_web_view_load_alternate_html(webview_.get(), page.c_str(), url.c_str(), url.c_str());
}

// A new address restarts the interval sequence, and the same address takes the next interval. The
// old timer is removed first, so only one retry is ever pending.
void GtkShellWindow::retry_later(const std::string& url) {
    if (retry_url_ != url) {
        retry_url_ = url;
        retry_interval_.reset();
    }
    remove_source(retry_source_);
    auto interval = retry_interval_.next();
    retry_source_ =
        g_timeout_add_seconds(static_cast<guint>(interval.count()), on_retry_due_cb, this);
}

// Cancelling the timer stops a network-triggered retry from being followed by a timed one for the
// same failure.
void GtkShellWindow::retry_now() {
    remove_source(retry_source_);
    if (retry_url_ && !destroyed_) {
        webkit_web_view_load_uri(webview_.get(), retry_url_->c_str());
    }
}

// Forgetting the address also makes on_network_changed_cb ignore later network changes.
void GtkShellWindow::stop_retrying() {
    retry_url_.reset();
    remove_source(retry_source_);
}

void GtkShellWindow::note_load_started() {
    // The error page loads under the failed address; any other load is either
    // a retry of that address or a navigation away, which ends the retrying.
    auto uri = current_uri(webview_.get());
    // True only for the load that show_load_error began, when its address equals retry_url_; the
    // pending flag is cleared on every load start.
    showing_error_page_ = std::exchange(error_page_pending_, false) && uri == retry_url_;
    // A load of the same address, such as a retry, keeps the retrying going.
    if (!showing_error_page_ && retry_url_ && uri != *retry_url_) {
        stop_retrying();
    }
}

// Replaces any pending reload, so repeated crashes leave a single timer.
void GtkShellWindow::reload_after_crash(std::chrono::milliseconds delay) {
    remove_source(reload_source_);
    reload_source_ = g_timeout_add(static_cast<guint>(delay.count()), on_reload_due_cb, this);
}

// Only navigation actions with a policy are decided here; returning FALSE leaves other decisions
// to WebKit. A policy that throws counts as a refusal, and TRUE tells WebKit the decision has been
// made.
gboolean GtkShellWindow::on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type,
                                             gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->spec_.navigation_policy) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool proceed = guard_callback_or("navigation policy", false, [&] {
        return self->spec_.navigation_policy(uri != nullptr ? uri : "");
    });
    if (proceed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Returning null means WebKit never opens a new view; the policy is only told the requested
// address.
GtkWidget* GtkShellWindow::on_create_cb(WebKitWebView*, WebKitNavigationAction* action,
                                        gpointer data) noexcept {
    guard_callback("new window policy", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (self->spec_.new_window_policy) {
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            self->spec_.new_window_policy(uri != nullptr ? uri : "");
        }
    });
    return nullptr;
}

// A start feeds the retry logic. A commit means a new document: retrying stops unless the error
// page committed, the generation advances, the address is stored, and page_load hears `started`. A
// finish is reported as `finished`, and other events are ignored.
void GtkShellWindow::on_load_changed_cb(WebKitWebView* webview, WebKitLoadEvent event,
                                        gpointer data) noexcept {
    if (event == WEBKIT_LOAD_STARTED) {
        guard_callback("load start",
                       [&] { static_cast<GtkShellWindow*>(data)->note_load_started(); });
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    guard_callback("page load", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        std::string url = current_uri(webview);
        auto phase = shell::LoadPhase::finished;
        if (event == WEBKIT_LOAD_COMMITTED) {
            phase = shell::LoadPhase::started;
            if (!self->showing_error_page_) {
                self->stop_retrying();
            }
            // Raised before page_load runs, so channel messages queued for the old document are
            // dropped from here on.
            ++self->document_generation_;
            std::lock_guard lock(self->mutex_);
            self->url_ = url;
        }
        if (self->spec_.page_load) {
            // Keeps the window alive in case page_load drops its last other owner.
            auto keep_alive = self->shared_from_this();
            self->spec_.page_load(*self, phase, url);
        }
    });
}

// Returning TRUE stops WebKit from showing its own error page. retry_later runs first, so
// retry_url_ already holds the failed address when note_load_started checks the error page's load.
gboolean GtkShellWindow::on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                           GError* error, gpointer data) noexcept {
    if (is_deliberate_stop(error)) {
        return FALSE;
    }
    // WebKit's own error page is dark text, unreadable on the window's background.
    guard_callback("load failure", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        std::string url = failing_uri != nullptr ? failing_uri : "";
        self->retry_later(url);
        self->show_load_error(url, error->message);
    });
    return TRUE;
}

// The backoff is given the current time to pick the delay; the same delay schedules the reload and
// is reported to web_process_ended.
void GtkShellWindow::on_web_process_terminated_cb(WebKitWebView*,
                                                  WebKitWebProcessTerminationReason reason,
                                                  gpointer data) noexcept {
    guard_callback("web process end", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        // Channels of the dead document go nowhere.
        ++self->document_generation_;
        auto delay = self->crash_backoff_.next(std::chrono::steady_clock::now());
        self->reload_after_crash(delay);
        if (self->spec_.web_process_ended) {
            auto keep_alive = self->shared_from_this();
            self->spec_.web_process_ended(termination_reason(reason), delay);
        }
    });
}

// Only a network that becomes available, while a failed load is still awaiting retry, triggers an
// immediate retry.
void GtkShellWindow::on_network_changed_cb(GNetworkMonitor*, gboolean available,
                                           gpointer data) noexcept {
    // A network that comes up is the likeliest end of a failed start.
    guard_callback("network change", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (available != FALSE && self->retry_url_) {
            self->retry_now();
        }
    });
}

// The id is zeroed first because returning G_SOURCE_REMOVE ends the source, and a later
// remove_source must not remove an id that no longer exists.
gboolean GtkShellWindow::on_retry_due_cb(gpointer data) noexcept {
    guard_callback("load retry", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->retry_source_ = 0;
        self->retry_now();
    });
    return G_SOURCE_REMOVE;
}

// The id is zeroed for the same reason as in on_retry_due_cb; a destroyed window does not reload.
gboolean GtkShellWindow::on_reload_due_cb(gpointer data) noexcept {
    guard_callback("reload after a crash", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->reload_source_ = 0;
        if (self->destroyed_) {
            return;
        }
        // The address the page last showed, or, before any, the one it began with.
        std::optional<std::string> url = self->url();
        // An unset or empty address falls back to the spec's starting URL.
        webkit_web_view_load_uri(self->webview_.get(),
                                 url && !url->empty() ? url->c_str() : self->spec_.url.c_str());
    });
    return G_SOURCE_REMOVE;
}

// A null address clears url_ rather than leaving the old one in place.
void GtkShellWindow::on_uri_changed_cb(GObject*, GParamSpec*, gpointer data) noexcept {
    // Same-document changes (history.pushState) move the address without a load.
    guard_callback("address change", [&] {
        auto* self = static_cast<GtkShellWindow*>(data);
        const char* uri = webkit_web_view_get_uri(self->webview_.get());
        std::lock_guard lock(self->mutex_);
        self->url_ = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    });
}

// TRUE tells WebKit the reply will come later through the responder, which answers even if the
// call ends without a result.
gboolean GtkShellWindow::on_script_message_cb(WebKitUserContentManager*, JSCValue* value,
                                              WebKitScriptMessageReply* reply,
                                              gpointer data) noexcept {
    guard_callback("page call",
                   [&] { handle_page_call(*static_cast<GtkShellWindow*>(data), value, reply); });
    return TRUE;
}

}  // namespace velmora::linux_shell
