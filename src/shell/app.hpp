#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "shell/invocation.hpp"
#include "shell/registry.hpp"
#include "shell/result.hpp"
#include "shell/window.hpp"

namespace velmora {
class Clock;
class Runtime;
}  // namespace velmora

namespace velmora::shell {

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeHandler = std::function<SchemeResponse(std::string_view uri)>;

enum class RunEventKind { ready, reopen };

struct RunEvent {
    RunEventKind kind;
    bool has_visible_windows = false;
};

// The application's windows, by label.
class Windows {
  public:
    virtual ~Windows() = default;
    // Main thread only.
    virtual tl::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
};

// The pointer and the monitors, in physical pixels.
class Screen {
  public:
    virtual ~Screen() = default;
    virtual std::optional<PhysicalPosition> cursor_position() const = 0;
    virtual std::optional<Monitor> monitor_at(PhysicalPosition point) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
};

// Hands URLs to the system's default handler for their scheme.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual Result open_url(const std::string& url) = 0;
};

// The running application: its windows, shared state, platform services and
// task runtime. Everything but window creation may be used from any thread.
class App : public Windows, public Screen, public UrlOpener {
  public:
    virtual const StateRegistry& state() const = 0;
    virtual const ServiceRegistry& services() const = 0;
    virtual Runtime& runtime() = 0;
    virtual const Clock& clock() const = 0;
    // Runs `job` on the main thread after every job posted before it.
    virtual void post_to_main(std::function<void()> job) = 0;
    // Never delayed or refused: the process ends with `code` once the loop returns.
    virtual void exit(int code) = 0;
};

template <class T>
std::shared_ptr<T> state_of(const App& app) {
    return app.state().get<T>();
}

template <class T>
std::shared_ptr<T> service_of(const App& app) {
    return app.services().get<T>();
}

}  // namespace velmora::shell
