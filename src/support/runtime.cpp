#include "support/runtime.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora {

namespace detail {

using Poster = std::function<void(std::function<void()>)>;

struct RuntimeState {
    explicit RuntimeState(BlockingPoolLimits pool_limits) : limits(pool_limits) {}

    const BlockingPoolLimits limits;

    std::mutex mutex;
    std::condition_variable async_ready;
    std::condition_variable blocking_ready;
    std::deque<std::unique_ptr<Job>> async_queue;
    std::deque<std::unique_ptr<Job>> blocking_queue;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::unordered_map<std::thread::id, std::thread> blocking_threads;
    // Blocking threads that retired on their own; joined by the next caller.
    std::vector<std::thread> retired;
    std::size_t idle_blocking = 0;

    std::mutex main_mutex;
    std::shared_ptr<const Poster> poster;
    std::deque<std::function<void()>> main_queue;
    bool main_flushing = false;
};

}  // namespace detail

namespace {

using detail::Job;
using detail::RuntimeState;

std::unique_ptr<Job> pop_front(std::deque<std::unique_ptr<Job>>& queue) {
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
}

void run_worker(RuntimeState& state) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> held(state.mutex);
            state.async_ready.wait(
                held, [&state] { return state.stopping || !state.async_queue.empty(); });
            if (state.async_queue.empty()) {
                return;
            }
            job = pop_front(state.async_queue);
        }
        job->run();
    }
}

void retire_blocking_thread(RuntimeState& state) {
    auto self = state.blocking_threads.find(std::this_thread::get_id());
    if (self != state.blocking_threads.end()) {
        state.retired.push_back(std::move(self->second));
        state.blocking_threads.erase(self);
    }
}

void run_blocking(RuntimeState& state) {
    std::unique_lock<std::mutex> held(state.mutex);
    for (;;) {
        if (state.blocking_queue.empty()) {
            if (state.stopping) {
                return;
            }
            ++state.idle_blocking;
            const bool woken = state.blocking_ready.wait_for(held, state.limits.idle_timeout, [&] {
                return state.stopping || !state.blocking_queue.empty();
            });
            --state.idle_blocking;
            if (!woken) {
                retire_blocking_thread(state);
                return;
            }
            continue;
        }
        auto job = pop_front(state.blocking_queue);
        held.unlock();
        job->run();
        job.reset();
        held.lock();
    }
}

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

// Hands queued jobs to the poster one at a time, in order. Only one thread
// flushes at a time; others leave their jobs for it. The poster is called
// without the lock held, since it may run the job at once on this thread.
void flush_main_queue(RuntimeState& state) {
    std::unique_lock<std::mutex> held(state.main_mutex);
    if (state.main_flushing) {
        return;
    }
    state.main_flushing = true;
    while (state.poster && *state.poster && !state.main_queue.empty()) {
        auto job = std::move(state.main_queue.front());
        state.main_queue.pop_front();
        auto poster = state.poster;
        held.unlock();
        try {
            (*poster)(std::move(job));
        } catch (...) {
            held.lock();
            state.main_flushing = false;
            throw;
        }
        held.lock();
    }
    state.main_flushing = false;
}

}  // namespace

std::size_t default_worker_count() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers, BlockingPoolLimits limits)
    : state_(std::make_shared<RuntimeState>(limits)) {
    std::lock_guard<std::mutex> held(state_->mutex);
    const std::size_t count = std::max<std::size_t>(1, workers);
    state_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state_->workers.emplace_back([state = state_] { run_worker(*state); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

std::optional<TaskFailed> Runtime::enqueue(std::unique_ptr<Job> job, Pool pool) {
    std::vector<std::thread> finished;
    std::optional<TaskFailed> refused;
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        if (state_->stopping) {
            return TaskFailed{"runtime shut down"};
        }
        if (pool == Pool::async) {
            state_->async_queue.push_back(std::move(job));
            state_->async_ready.notify_one();
            return std::nullopt;
        }
        finished.swap(state_->retired);
        auto& queue = state_->blocking_queue;
        queue.push_back(std::move(job));
        // Every queued job needs a thread of its own: one that is idle now or
        // a new one. Queued jobs may wait on each other, so never let one
        // wait behind another while the cap allows a thread.
        if (queue.size() <= state_->idle_blocking ||
            state_->blocking_threads.size() >= state_->limits.max_threads) {
            state_->blocking_ready.notify_one();
        } else {
            try {
                std::thread thread([state = state_] { run_blocking(*state); });
                const auto id = thread.get_id();
                state_->blocking_threads.emplace(id, std::move(thread));
            } catch (const std::system_error& e) {
                // A living thread will get to the job eventually; with none,
                // it would wait forever.
                if (state_->blocking_threads.empty()) {
                    queue.pop_back();
                    refused = TaskFailed{std::string("could not start a thread: ") + e.what()};
                }
            }
        }
    }
    join_all(finished);
    return refused;
}

void Runtime::set_main_thread_poster(std::function<void(std::function<void()>)> poster) {
    {
        std::lock_guard<std::mutex> held(state_->main_mutex);
        state_->poster = std::make_shared<const detail::Poster>(std::move(poster));
    }
    flush_main_queue(*state_);
}

void Runtime::post_to_main(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> held(state_->main_mutex);
        state_->main_queue.push_back(std::move(job));
    }
    flush_main_queue(*state_);
}

void Runtime::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        state_->stopping = true;
        threads = std::move(state_->workers);
        state_->workers.clear();
        for (auto& [id, thread] : state_->blocking_threads) {
            threads.push_back(std::move(thread));
        }
        state_->blocking_threads.clear();
        for (auto& thread : state_->retired) {
            threads.push_back(std::move(thread));
        }
        state_->retired.clear();
    }
    state_->async_ready.notify_all();
    state_->blocking_ready.notify_all();
    join_all(threads);
}

std::size_t Runtime::blocking_thread_count() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->blocking_threads.size();
}

}  // namespace velmora
