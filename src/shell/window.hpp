#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace velmora::shell {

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

// A close request never destroys a window; the handler decides what it does.
struct WindowEvent {
    WindowEventKind kind;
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
    // For a transparent window: on a screen without a compositing manager, where
    // its clear parts would show black, only the rounded box its page last
    // reported to the script message handler "windowShape" is drawn. The page
    // posts [x, y, width, height, corner radius] in CSS pixels, or [] for nothing.
    bool shaped_by_page = false;
    std::optional<std::string> user_agent;
    // Run in the top frame of every document before the page's own scripts.
    std::vector<std::string> document_start_scripts;
    // Gives the page the global page API (invoke and Channel).
    bool page_api = false;
    // Asked before every navigation, top frame and sub-frames; true lets it proceed.
    std::function<bool(std::string_view url)> navigation_policy;
    // Asked whenever the page asks for a new window; the window is never made.
    std::function<void(std::string_view url)> new_window_policy;
    std::function<void(Webview&, LoadPhase, std::string_view url)> page_load;
    // The web process behind the page ended (`reason` says how); the page is
    // loaded again after `reload_in`. Windows that share the process each hear it.
    std::function<void(std::string_view reason, std::chrono::milliseconds reload_in)>
        web_process_ended;
};

// Requests may be made from any thread; they are carried out on the main thread
// in the order they were made.
class Webview {
  public:
    virtual ~Webview() = default;
    virtual std::string label() const = 0;
    virtual std::optional<std::string> url() const = 0;
    virtual Result navigate(std::string url) = 0;
    // Nothing waits for the script's result; fails only when the webview is gone.
    virtual Result evaluate_script(std::string script) = 0;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Webview& webview() = 0;
    virtual Result show() = 0;
    virtual Result hide() = 0;
    virtual Result unminimize() = 0;
    virtual Result set_focus() = 0;
    virtual Result set_position(PhysicalPosition position) = 0;
    virtual Result set_ignore_cursor_events(bool ignore) = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual std::optional<PhysicalSize> outer_size() const = 0;
    // Called on the main thread.
    virtual void set_event_handler(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace velmora::shell
