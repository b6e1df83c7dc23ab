/*
 * Builds the main window's spec and decides, for each navigation, new-window request and page
 * load, whether the page stays in the webview, goes to the desktop's opener or is blocked.
 * main_window_spec wires navigation_policy, new_window_policy, page_load_hook and
 * web_process_ended into the spec as lambdas that capture the app by reference, so the app must
 * outlive the window. A page load start and a web process end both go through page_load_reset,
 * which stops audio, disarms the paste gate and returns dictation to idle. A started load that is
 * not the app's own document is sent to the app's "/go" page, and an https address is handed to
 * the desktop first.
 */
#include "core/window/main_window.hpp"

#include <algorithm>
#include <chrono>

#include "assets/assets.hpp"
#include "core/capture/audio.hpp"
#include "core/common/external_open.hpp"
#include "core/common/origin.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/paste_gate.hpp"
#include "core/policy/ipc_policy.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"

namespace velmora::main_window {
namespace {

// Marks where substitute_app_origin writes the app origin into the bridge script; every occurrence
// is replaced, not only the first.
constexpr std::string_view app_origin_placeholder = "__VL_APP_ORIGIN__";

void log_blocked(std::string_view scheme) {
    log_line(LogArea::navigation, "blocked a " + std::string(scheme) + " navigation");
}

// Only the host is compared, so any scheme or port on a listed host would match; navigation_policy
// calls it only for https URLs that carry no port or credentials.
bool is_extra_host(const url::Url& url) {
    auto host = url.host();
    if (!host) {
        return false;
    }
    const auto& hosts = origin::extra_hosts();
    return std::find(hosts.begin(), hosts.end(), *host) != hosts.end();
}

// The window's way out to the desktop, until the window takes its context:
// without the process's limit registered, nothing is limited.
void open_outside(shell::App& app, const url::Url& url) {
    // Built fresh on each call, so nothing it records outlives that one open.
    ExternalOpenLimit unlimited;
    auto limit = shell::state_of<ExternalOpenLimit>(app);
    open_externally({app, limit ? *limit : unlimited, app.clock()}, url);
}

}  // namespace

// Copies the text before each placeholder, then the origin, and skips past the placeholder; when
// find returns npos, substr(0, npos) appends the rest and the loop ends. Example:
// "a__VL_APP_ORIGIN__b" gives "a", the origin, then "b".
std::string substitute_app_origin(std::string_view bridge) {
    std::string result;
    result.reserve(bridge.size());
    while (true) {
        auto at = bridge.find(app_origin_placeholder);
        result.append(bridge.substr(0, at));
        if (at == std::string_view::npos) {
            return result;
        }
        result.append(origin::app_origin());
        bridge.remove_prefix(at + app_origin_placeholder.size());
    }
}

shell::WindowSpec main_window_spec(shell::App& app) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = std::string(origin::app_url("/en-us/signin").href());
    spec.title = "Velmora";
    spec.inner_size = {1280, 860};
    spec.min_inner_size = shell::LogicalSize{960, 640};
    spec.background = shell::Rgba{0x0F, 0x17, 0x2A, 0xFF};
    spec.user_agent = user_agent;
    // The bridge runs at document start with the real origin already in it.
    spec.document_start_scripts.push_back(substitute_app_origin(assets::bridge_script()));
    spec.page_api = true;
    spec.navigation_policy = [&app](std::string_view url) { return navigation_policy(app, url); };
    spec.new_window_policy = [&app](std::string_view url) { new_window_policy(app, url); };
    spec.page_load = [&app](shell::Webview& webview, shell::LoadPhase phase, std::string_view url) {
        page_load_hook(app, webview, phase, url);
    };
    spec.web_process_ended = [&app](std::string_view reason, std::chrono::milliseconds reload_in) {
        web_process_ended(app, reason, reload_in);
    };
    return spec;
}

shell::Result build_main_window(shell::App& app) {
    auto window = app.create_window(main_window_spec(app));
    if (!window) {
        return tl::unexpected(window.error());
    }
    (*window)->set_event_handler(
        [&app](const shell::WindowEvent& event) { main_window_events(app, event); });
    return {};
}

// Returns true only when the webview may load the URL itself; every false answer keeps the current
// page.
bool navigation_policy(shell::App& app, std::string_view text) {
    auto url = url::parse(text);
    if (!url) {
        log_line(LogArea::navigation, "blocked an unparsable navigation");
        return false;
    }
    auto scheme = url->scheme();
    // mailto goes to the desktop and is never loaded in the page.
    if (scheme == "mailto") {
        open_outside(app, *url);
        return false;
    }
    if (scheme == "https") {
        // An explicit port, user name or password blocks an https URL outright, even on the app's
        // origin, instead of opening it outside.
        if (url->port() || !url->username().empty() || !url->password().empty()) {
            log_blocked(scheme);
            return false;
        }
        // The app's origin and the extra hosts load in place; any other https page opens outside
        // while the webview stays where it is.
        if (url->origin() == origin::app_origin() || is_extra_host(*url)) {
            return true;
        }
        open_outside(app, *url);
        return false;
    }
    // Only these two about: pages pass; any other about: URL is logged and blocked like an unknown
    // scheme.
    if (scheme == "about" && (url->href() == "about:blank" || url->href() == "about:srcdoc")) {
        return true;
    }
    log_blocked(scheme);
    return false;
}

// New windows never open in the app: https targets go to the desktop, and everything else is
// dropped without a log line.
void new_window_policy(shell::App& app, std::string_view text) {
    auto url = url::parse(text);
    if (url && url->scheme() == "https") {
        open_outside(app, *url);
    }
}

// about:blank is matched as text before any parsing.
bool is_own_document(std::string_view text) {
    if (text == "about:blank") {
        return true;
    }
    auto url = url::parse(text);
    return url && origin::is_app_origin_without_credentials(*url);
}

void page_load_reset(shell::App& app) {
    audio::stop_now(app);
    if (auto gate = shell::state_of<PasteGate>(app)) {
        gate->disarm();
    }
    auto ui = shell::state_of<dictation::DictationUi>(app);
    if (ui) {
        ui->with([](dictation::Inner& inner) {
            inner.phase = dictation::Phase::idle;
            inner.label.clear();
            ++inner.generation;
            return true;
        });
        // The tray item and the overlay are synced only after the state change, so they show the
        // idle state.
        ui->refresh_tray_item();
    }
    dictation::sync_overlay(app);
}

void page_load_hook(shell::App& app, shell::Webview& webview, shell::LoadPhase phase,
                    std::string_view text) {
    // Only the started phase acts; every other phase returns at once.
    if (phase != shell::LoadPhase::started) {
        return;
    }
    auto url = url::parse(text);
    if (auto trust = shell::state_of<DocumentTrust>(app)) {
        // Every started load is recorded before anything else, an unparsable one as nullopt, so
        // the trust record follows the document now loading.
        trust->record(url ? std::optional<url::Url>(*url) : std::nullopt);
    }
    page_load_reset(app);
    if (is_own_document(text)) {
        return;
    }
    // A foreign https page is handed to the desktop; the webview is then sent to "/go" whatever
    // the scheme, and a failed navigate is ignored.
    if (url && url->scheme() == "https") {
        open_outside(app, *url);
    }
    (void)webview.navigate(std::string(origin::app_url("/go").href()));
}

void web_process_ended(shell::App& app, std::string_view reason,
                       std::chrono::milliseconds reload_in) {
    // Example: 1500 ms is rounded up to "in 2 s"; zero reads "now".
    std::string when =
        reload_in.count() == 0
            ? "now"
            : "in " + std::to_string(std::chrono::ceil<std::chrono::seconds>(reload_in).count()) +
                  " s";
    log_line(LogArea::shell,
             "the web process " + std::string(reason) + "; reloading the pages " + when);
    page_load_reset(app);
}

void main_window_events(shell::App& app, const shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::close_requested:
            // Closing only hides the window, so the app keeps running and the window can be shown
            // again.
            if (auto window = app.window(label)) {
                (void)window->hide();
            }
            break;
        // The overlay is resynced on every focus change, gained or lost.
        case shell::WindowEventKind::focus_gained:
        case shell::WindowEventKind::focus_lost:
            dictation::sync_overlay(app);
            break;
    }
}

}  // namespace velmora::main_window
