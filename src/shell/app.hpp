#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "shell/invocation.hpp"
#include "shell/state.hpp"

namespace velmora {
class Clock;
class Runtime;
}  // namespace velmora

namespace velmora::shell {

using Status = tl::expected<void, std::string>;

struct LogicalSize {
    int width = 0;
    int height = 0;
};

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
};

struct Monitor {
    PhysicalRect work_area;
    double scale_factor = 1.0;
};

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0xFF;
};

enum class LoadPhase { started, finished };

enum class WindowEventKind { close_requested, focus_gained, focus_lost };

struct WindowEvent {
    WindowEventKind kind;
    bool close_prevented = false;
};

class Webview;

struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<Rgba> background;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool transparent = false;
    std::optional<std::string> user_agent;
    // Run in the top frame of every document before the page's own scripts.
    std::vector<std::string> document_start_scripts;
    // Gives the page the global page API (invoke and Channel).
    bool page_api = false;
    // Asked before every navigation, top frame and sub-frames; true lets it proceed.
    std::function<bool(std::string_view url)> navigation_policy;
    // Asked when the page wants a new window; the window is never made.
    std::function<void(std::string_view url)> new_window_policy;
    std::function<void(Webview&, LoadPhase, std::string_view url)> page_load;
};

// Requests may be made from any thread; they are carried out on the main thread.
class Webview {
  public:
    virtual ~Webview() = default;
    virtual std::string label() const = 0;
    virtual std::optional<std::string> url() const = 0;
    virtual Status navigate(std::string url) = 0;
    virtual void evaluate_script(std::string script) = 0;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Webview& webview() = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_ignore_cursor_events(bool ignore) = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual std::optional<PhysicalSize> outer_size() const = 0;
    virtual void set_event_handler(std::function<void(WindowEvent&)> handler) = 0;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeHandler = std::function<SchemeResponse(std::string_view uri)>;

enum class RunEventKind { ready, reopen, exit_requested };

struct RunEvent {
    RunEventKind kind;
    bool has_visible_windows = false;
};

class App {
  public:
    virtual ~App() = default;
    // Main thread only.
    virtual tl::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
    virtual const StateRegistry& state() const = 0;
    virtual Runtime& runtime() = 0;
    virtual const Clock& clock() const = 0;
    // Hands a URL to the system's default handler for its scheme.
    virtual Status open_url(const std::string& url) = 0;
    virtual void post_to_main(std::function<void()> job) = 0;
    virtual std::optional<PhysicalPosition> cursor_position() const = 0;
    virtual std::optional<Monitor> monitor_at(PhysicalPosition point) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual void exit(int code) = 0;
};

template <class T>
std::shared_ptr<T> state_of(const App& app) {
    return app.state().get<T>();
}

}  // namespace velmora::shell
