#pragma once

// The program's task runtime: a fixed pool of workers for short asynchronous
// tasks, a growing pool for tasks that block (network, clipboard round trips,
// waits on queues), and a hand-over point to the GUI thread.
//
// Quitting never waits long for tasks: shutdown fails the queued ones unrun,
// requests the runtime's stop, which sleeping and polling tasks observe, and
// leaves behind whatever is still busy after a short grace.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace velmora {

struct TaskFailed {
    std::string what;
};

namespace detail {

// A task callable takes nothing, or the runtime's stop token.
template <class F>
inline constexpr bool takes_stop_token = std::is_invocable_v<F, std::stop_token>;

template <class F>
using task_output_t =
    typename std::conditional_t<takes_stop_token<F>, std::invoke_result<F, std::stop_token>,
                                std::invoke_result<F>>::type;

// Type-erased, move-only unit of work for the pools.
class Job {
  public:
    virtual ~Job() = default;
    virtual void run(const std::stop_token& stop) noexcept = 0;
    // Fails the task without running it.
    virtual void drop(TaskFailed why) noexcept = 0;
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

    // A job destroyed unrun still answers its joiner.
    ~TaskJob() override { settle_unrun(TaskFailed{"task dropped before it ran"}); }

    TaskJob(const TaskJob&) = delete;
    TaskJob& operator=(const TaskJob&) = delete;

    void run(const std::stop_token& stop) noexcept override {
        if (!f_) {
            return;
        }
        // The result is published after the callable is gone, so whatever it
        // captured is released before a joiner wakes up.
        result_->set(invoke_and_release(stop));
    }

    void drop(TaskFailed why) noexcept override { settle_unrun(std::move(why)); }

  private:
    void settle_unrun(TaskFailed why) noexcept {
        if (!f_) {
            return;
        }
        f_.reset();
        result_->set(tl::unexpected(std::move(why)));
    }

    tl::expected<T, TaskFailed> invoke_and_release(const std::stop_token& stop) noexcept {
        F f = std::move(*f_);
        f_.reset();
        try {
            if constexpr (std::is_void_v<T>) {
                call(std::move(f), stop);
                return {};
            } else {
                return call(std::move(f), stop);
            }
        } catch (const std::exception& e) {
            return tl::unexpected(TaskFailed{e.what()});
        } catch (...) {
            return tl::unexpected(TaskFailed{"task panicked"});
        }
    }

    static T call(F&& f, const std::stop_token& stop) {
        if constexpr (takes_stop_token<F>) {
            return std::invoke(std::move(f), stop);
        } else {
            return std::invoke(std::move(f));
        }
    }

    std::optional<F> f_;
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

    // Blocks until the task has ended or was dropped unrun. A handle gives its
    // result once; a joined or moved-from handle reports a failure instead.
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

struct ShutdownReport {
    // Queued tasks failed with "runtime shut down" without running.
    std::size_t dropped = 0;
    // Threads still busy when the grace ran out, left running on their own.
    std::size_t detached = 0;
};

// Long enough for a task that watches the stop to notice it and return.
inline constexpr std::chrono::milliseconds default_shutdown_grace{1000};

std::size_t default_worker_count();

class Runtime {
  public:
    explicit Runtime(std::size_t workers = default_worker_count(), BlockingPoolLimits limits = {});
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // For short tasks that never block for long. `f` takes nothing or the
    // runtime's stop token.
    template <class F>
    auto spawn(F f) -> JoinHandle<detail::task_output_t<F>> {
        return submit(std::move(f), Pool::async);
    }

    // For tasks that block; never starves the asynchronous workers. A task that
    // may block for long takes the stop token (or asks stop_token()) and sleeps
    // with Clock::sleep_for or polls stop_requested(), so that quitting is not delayed.
    template <class F>
    auto spawn_blocking(F f) -> JoinHandle<detail::task_output_t<F>> {
        return submit(std::move(f), Pool::blocking);
    }

    // Installs how jobs reach the GUI thread. Jobs posted before the first
    // poster was installed are handed to it in the order they were posted.
    void set_main_thread_poster(std::function<void(std::function<void()>)> poster);

    // Jobs reach the poster in the order they were posted, from whatever
    // threads. After shutdown, jobs that have no poster to go to are destroyed
    // unrun, so whatever waits for them wakes.
    void post_to_main(std::function<void()> job);

    // Requested when shutdown begins.
    std::stop_token stop_token() const;
    bool stop_requested() const;

    // Stops taking work, fails the queued tasks with "runtime shut down"
    // without running them, requests the stop, and waits up to `grace` for the
    // running tasks. Threads still busy then are detached: they keep the
    // runtime's shared state alive, but whatever else they use is the caller's
    // to keep (or to end the process without tearing down). Called from a task
    // of this runtime, the calling thread is detached rather than waited for.
    // A second call has nothing left to do.
    //
    // While it waits, `tend` runs on the calling thread every few
    // milliseconds: the main thread releases there what the ending tasks post.
    ShutdownReport shutdown(std::chrono::milliseconds grace = default_shutdown_grace,
                            const std::function<void()>& tend = {});

    // Threads of the blocking pool alive right now (running or idle).
    std::size_t blocking_thread_count() const;

  private:
    enum class Pool { async, blocking };

    template <class F>
    auto submit(F f, Pool pool) -> JoinHandle<detail::task_output_t<F>> {
        using T = detail::task_output_t<F>;
        auto result = std::make_shared<detail::TaskResult<T>>();
        enqueue(std::make_unique<detail::TaskJob<T, F>>(std::move(f), result), pool);
        return JoinHandle<T>(std::move(result));
    }

    // Queues the job, or drops it when the runtime is shut down or no thread
    // could be started to run it.
    void enqueue(std::unique_ptr<detail::Job> job, Pool pool);

    // Shared with the threads, so a thread that outlives this object (one
    // that called shutdown itself, or one left behind) still has valid state.
    std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace velmora
