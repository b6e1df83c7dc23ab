#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "shell/app.hpp"
#include "support/runtime.hpp"

namespace velmora::testing {

// Records every request made of it; nothing is shown.
class FakeWindow final : public shell::Window, public shell::Webview {
  public:
    explicit FakeWindow(shell::WindowSpec window_spec) : spec(std::move(window_spec)) {}

    std::string label() const override { return spec.label; }
    // Returns the window itself, so webview requests such as navigate and eval appear in the same
    // list as window requests.
    shell::Webview& webview() override { return *this; }
    shell::Result show() override {
        return record("show", [this] { visible = true; });
    }
    shell::Result hide() override {
        return record("hide", [this] { visible = false; });
    }
    shell::Result unminimize() override {
        return record("unminimize", [] {});
    }
    shell::Result set_focus() override {
        return record("set_focus", [] {});
    }
    shell::Result set_position(shell::PhysicalPosition position) override {
        return record(
            "set_position " + std::to_string(position.x) + "," + std::to_string(position.y), [] {});
    }
    shell::Result set_ignore_cursor_events(bool ignore) override {
        return record(ignore ? "ignore_cursor_events" : "accept_cursor_events", [] {});
    }
    bool is_visible() const override { return visible; }
    bool is_focused() const override { return focused; }
    std::optional<shell::PhysicalSize> outer_size() const override { return size; }
    // Only stored, never called here; a test calls `event_handler` itself to deliver a window
    // event.
    void set_event_handler(std::function<void(const shell::WindowEvent&)> handler) override {
        event_handler = std::move(handler);
    }
    std::optional<std::string> url() const override { return current_url; }
    shell::Result navigate(std::string target) override {
        return record("navigate " + target, [] {});
    }
    shell::Result evaluate_script(std::string script) override {
        return record("eval " + script, [] {});
    }

    // Drains the list: after show then hide it returns {"show", "hide"}, and an immediate second
    // call returns an empty list, so each call sees only the requests made since the last one.
    std::vector<std::string> taken_requests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }

    shell::WindowSpec spec;
    // Set by requests that tasks make on workers while a test reads them.
    std::atomic<bool> visible{false};
    std::atomic<bool> focused{false};
    // When true, every request is still logged but its effect is skipped and it returns "request
    // failed", so `visible` stays unchanged.
    bool fail_requests = false;
    std::optional<std::string> current_url;
    std::optional<shell::PhysicalSize> size;
    std::function<void(const shell::WindowEvent&)> event_handler;

  private:
    // The request is logged before the failure check, so failed requests also appear in
    // taken_requests.
    template <class F>
    shell::Result record(std::string request, F effect) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        if (fail_requests) {
            return tl::unexpected(std::string("request failed"));
        }
        effect();
        return {};
    }

    std::mutex mutex;
    std::vector<std::string> requests;
};

class FakeApp : public shell::App {
  public:
    tl::expected<std::shared_ptr<shell::Window>, std::string> create_window(
        shell::WindowSpec spec) override {
        // A label in failing_labels fails before any window exists, so nothing is added to
        // `created`.
        if (std::find(failing_labels.begin(), failing_labels.end(), spec.label) !=
            failing_labels.end()) {
            return tl::unexpected("cannot build " + spec.label);
        }
        // Read before `spec` is moved into the window, which then starts with the visibility the
        // spec asked for.
        bool visible = spec.visible;
        auto window = std::make_shared<FakeWindow>(std::move(spec));
        window->visible = visible;
        created.push_back(window);
        return window;
    }

    std::shared_ptr<shell::Window> window(std::string_view label) const override {
        return fake_window(label);
    }

    // Linear search in creation order; when two windows share a label, the first one created is
    // always returned.
    std::shared_ptr<FakeWindow> fake_window(std::string_view label) const {
        for (const auto& window : created) {
            if (window->label() == label) {
                return window;
            }
        }
        return nullptr;
    }

    std::vector<std::shared_ptr<shell::Window>> windows() const override {
        return {created.begin(), created.end()};
    }

    const shell::StateRegistry& state() const override { return registry; }
    const shell::ServiceRegistry& services() const override { return service_registry; }
    Runtime& runtime() override { return task_runtime; }
    const Clock& clock() const override { return fake_clock; }

    shell::Result open_url(const std::string& url) override {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        if (open_error) {
            return tl::unexpected(*open_error);
        }
        return {};
    }

    // Runs the job at once on the caller's thread, so posted work has finished before this
    // returns.
    void post_to_main(std::function<void()> job) override { job(); }
    std::optional<shell::PhysicalPosition> cursor_position() const override { return cursor; }
    // With `monitors` empty the single `monitor` is returned whatever the point, and that may be
    // nullopt.
    std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point) const override {
        if (monitors.empty()) {
            return monitor;
        }
        for (const auto& candidate : monitors) {
            const auto& area = candidate.work_area;
            // Work areas are half-open: an area at x 0 with width 1920 covers x 0 to 1919, so x
            // 1920 falls to a later monitor or to nullopt.
            if (point.x >= area.position.x && point.x < area.position.x + area.size.width &&
                point.y >= area.position.y && point.y < area.position.y + area.size.height) {
                return candidate;
            }
        }
        return std::nullopt;
    }
    std::optional<shell::Monitor> primary_monitor() const override {
        return monitors.empty() ? monitor : monitors.front();
    }
    // Only records the code; nothing stops.
    void exit(int code) override { exit_code = code; }

    // Returns a copy taken under the mutex, including URLs whose opening failed.
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(mutex);
        return opened;
    }

    shell::StateRegistry registry;
    shell::ServiceRegistry service_registry;
    FakeClock fake_clock;
    Runtime task_runtime{2};
    std::vector<std::shared_ptr<FakeWindow>> created;
    std::vector<std::string> failing_labels;
    std::optional<std::string> open_error;
    std::optional<shell::PhysicalPosition> cursor;
    // Every monitor answers for every point; `monitors`, when set, are laid
    // out by their areas instead, the first one primary.
    std::optional<shell::Monitor> monitor;
    std::vector<shell::Monitor> monitors;
    std::optional<int> exit_code;

  private:
    std::mutex mutex;
    std::vector<std::string> opened;
};

}  // namespace velmora::testing
