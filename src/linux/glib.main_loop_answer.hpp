#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"

namespace velmora::linux_shell {

// What a thread waits for while the main loop works through an asynchronous
// GTK or WebKit request for it. The first value settled wins.
template <class T>
class MainLoopAnswer {
  public:
    void settle(tl::expected<T, std::string> value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                return;
            }
            value_ = std::move(value);
        }
        settled_.notify_all();
    }

    tl::expected<T, std::string> wait(std::chrono::milliseconds limit, std::string_view service) {
        std::unique_lock lock(mutex_);
        if (!settled_.wait_for(lock, limit, [this] { return value_.has_value(); })) {
            return tl::unexpected("the " + std::string(service) + " did not answer");
        }
        return std::move(*value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable settled_;
    std::optional<tl::expected<T, std::string>> value_;
};

// Goes with a request to the main loop and into the library's callbacks;
// dropped unanswered (the loop ended), it still wakes the waiting thread.
template <class T>
class MainLoopPromise {
  public:
    explicit MainLoopPromise(std::shared_ptr<MainLoopAnswer<T>> answer)
        : answer_(std::move(answer)) {}
    MainLoopPromise(const MainLoopPromise&) = delete;
    MainLoopPromise& operator=(const MainLoopPromise&) = delete;
    ~MainLoopPromise() {
        guard_callback("main loop answer", [&] {
            answer_->settle(tl::unexpected(std::string("the program is quitting")));
        });
    }
    void settle(tl::expected<T, std::string> value) { answer_->settle(std::move(value)); }

  private:
    std::shared_ptr<MainLoopAnswer<T>> answer_;
};

// Runs `start` on the main loop with a promise it settles, then or from a later
// callback, and waits up to `limit` for it. Never called on the main thread.
template <class T>
tl::expected<T, std::string> ask_main_loop(
    std::string_view service, std::chrono::milliseconds limit,
    std::function<void(std::shared_ptr<MainLoopPromise<T>>)> start) {
    auto answer = std::make_shared<MainLoopAnswer<T>>();
    auto promise = std::make_shared<MainLoopPromise<T>>(answer);
    post_to_main_loop([start = std::move(start), promise = std::move(promise)]() mutable {
        start(std::move(promise));
    });
    return answer->wait(limit, service);
}

// Runs `read` on the main thread and answers its value: at once when called
// there, otherwise through the loop, waiting up to `limit`. Nothing when the
// loop has ended or did not get to it in time.
template <class T>
std::optional<T> read_on_main_loop(std::string_view what, std::chrono::milliseconds limit,
                                   std::function<T()> read) {
    if (on_main_thread()) {
        return read();
    }
    auto answer = ask_main_loop<T>(
        what, limit, [read = std::move(read)](auto promise) { promise->settle(read()); });
    if (!answer) {
        return std::nullopt;
    }
    return *std::move(answer);
}

}  // namespace velmora::linux_shell
