#pragma once

// The program's task runtime: a fixed pool of workers for short asynchronous
// tasks, a growing pool for tasks that block (network, clipboard round trips,
// waits on queues), and a hand-over point to the GUI thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace velmora {

struct TaskFailed {
    std::string what;
};

namespace detail {

// Type-erased, move-only unit of work for the pools.
class Job {
  public:
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
};

template <class T>
class TaskResult {
  public:
    void set(tl::expected<T, TaskFailed> result) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            result_ = std::move(result);
        }
        done_.notify_all();
    }

    tl::expected<T, TaskFailed> take() {
        std::unique_lock<std::mutex> held(mutex_);
        done_.wait(held, [this] { return result_.has_value(); });
        return std::move(*result_);
    }

    bool ready() const {
        std::lock_guard<std::mutex> held(mutex_);
        return result_.has_value();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::optional<tl::expected<T, TaskFailed>> result_;
};

template <class T, class F>
class TaskJob final : public Job {
  public:
    TaskJob(F f, std::shared_ptr<TaskResult<T>> result)
        : f_(std::move(f)), result_(std::move(result)) {}

    void run() noexcept override {
        // The result is published after the callable is gone, so whatever it
        // captured is released before a joiner wakes up.
        result_->set(invoke_and_release());
    }

  private:
    tl::expected<T, TaskFailed> invoke_and_release() noexcept {
        F f = std::move(f_);
        try {
            if constexpr (std::is_void_v<T>) {
                std::invoke(std::move(f));
                return {};
            } else {
                return std::invoke(std::move(f));
            }
        } catch (const std::exception& e) {
            return tl::unexpected(TaskFailed{e.what()});
        } catch (...) {
            return tl::unexpected(TaskFailed{"task panicked"});
        }
    }

    F f_;
    std::shared_ptr<TaskResult<T>> result_;
};

struct RuntimeState;

}  // namespace detail

// The outcome of a spawned task. Dropping a handle without joining detaches:
// the task still runs to its end.
template <class T>
class JoinHandle {
  public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle() = default;

    // Blocks until the task has ended. A handle gives its result once; a
    // joined or moved-from handle reports a failure instead.
    tl::expected<T, TaskFailed> join() {
        if (!result_) {
            return tl::unexpected(TaskFailed{"task already joined"});
        }
        auto result = std::move(result_);
        return result->take();
    }

    bool is_finished() const { return !result_ || result_->ready(); }

  private:
    friend class Runtime;

    explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> result)
        : result_(std::move(result)) {}

    std::shared_ptr<detail::TaskResult<T>> result_;
};

struct BlockingPoolLimits {
    // An idle blocking thread retires after this long without work.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
    // Beyond this many threads, blocking tasks wait for one to become free.
    std::size_t max_threads = 512;
};

std::size_t default_worker_count();

class Runtime {
  public:
    explicit Runtime(std::size_t workers = default_worker_count(), BlockingPoolLimits limits = {});
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // For short tasks that never block for long.
    template <class F>
    auto spawn(F f) -> JoinHandle<std::invoke_result_t<F>> {
        return submit(std::move(f), Pool::async);
    }

    // For tasks that block; never starves the asynchronous workers.
    template <class F>
    auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F>> {
        return submit(std::move(f), Pool::blocking);
    }

    // Installs how jobs reach the GUI thread. Jobs posted before the first
    // poster was installed are handed to it in the order they were posted.
    void set_main_thread_poster(std::function<void(std::function<void()>)> poster);

    // Jobs reach the poster in the order they were posted, from whatever
    // threads. Works before and after shutdown.
    void post_to_main(std::function<void()> job);

    // Stops taking work, lets every queued task finish and joins all threads.
    // Called from a task of this runtime, it joins every other thread and
    // detaches the calling one.
    void shutdown();

    // Threads of the blocking pool alive right now (running or idle).
    std::size_t blocking_thread_count() const;

  private:
    enum class Pool { async, blocking };

    template <class F>
    auto submit(F f, Pool pool) -> JoinHandle<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto result = std::make_shared<detail::TaskResult<T>>();
        auto job = std::make_unique<detail::TaskJob<T, F>>(std::move(f), result);
        if (auto refused = enqueue(std::move(job), pool)) {
            result->set(tl::unexpected(std::move(*refused)));
        }
        return JoinHandle<T>(std::move(result));
    }

    // Why the job was dropped unrun, if it was: the runtime is shut down, or
    // no thread could be started to run it.
    std::optional<TaskFailed> enqueue(std::unique_ptr<detail::Job> job, Pool pool);

    // Shared with the threads, so a thread that outlives this object (one
    // that called shutdown itself) still has valid state to finish with.
    std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace velmora
