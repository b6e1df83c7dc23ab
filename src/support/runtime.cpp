/*
 * Runs tasks on a fixed set of async workers sharing one queue, a blocking pool that starts a
 * thread per queued job up to a cap and retires idle threads, and a queue of jobs handed to a GUI
 * poster. Pool state sits in one RuntimeState guarded by mutex, with the main-thread queue under a
 * separate main_mutex; every thread holds a shared_ptr to it, so it outlives the Runtime. enqueue
 * routes jobs into the pools. shutdown sets stopping, drops all queued jobs, requests the stop,
 * waits up to a deadline, then joins exited threads and detaches the rest.
 */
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

// A pool thread and whether its body has returned, so shutdown can wait for
// it with a deadline before joining (std::thread has no timed join).
struct PoolThread {
    std::thread thread;
    // Guarded by RuntimeState::mutex.
    std::shared_ptr<bool> exited;
};

// mutex guards everything from async_ready through idle_blocking; main_mutex guards the fields
// after it.
struct RuntimeState {
    explicit RuntimeState(BlockingPoolLimits pool_limits) : limits(pool_limits) {}

    const BlockingPoolLimits limits;
    std::stop_source stop;

    std::mutex mutex;
    std::condition_variable async_ready;
    std::condition_variable blocking_ready;
    std::condition_variable thread_exited;
    std::deque<std::unique_ptr<Job>> async_queue;
    std::deque<std::unique_ptr<Job>> blocking_queue;
    bool stopping = false;
    std::vector<PoolThread> workers;
    std::unordered_map<std::thread::id, PoolThread> blocking_threads;
    // Blocking threads that retired on their own; joined by the next caller.
    std::vector<PoolThread> retired;
    // Blocking threads currently sleeping in wait_for; enqueue compares the queue length against
    // it.
    std::size_t idle_blocking = 0;

    std::mutex main_mutex;
    std::shared_ptr<const Poster> poster;
    std::deque<std::function<void()>> main_queue;
    // Set while one thread is handing jobs to the poster, so concurrent callers leave theirs
    // queued.
    bool main_flushing = false;
    // Shut down with no poster: nothing will ever run posted jobs.
    bool main_closed = false;
};

}  // namespace detail

namespace {

using detail::Job;
using detail::PoolThread;
using detail::RuntimeState;

// Precondition: the queue is not empty.
std::unique_ptr<Job> pop_front(std::deque<std::unique_ptr<Job>>& queue) {
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
}

void run_worker(RuntimeState& state) {
    const auto stop = state.stop.get_token();
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> held(state.mutex);
            // A job already queued while stopping is still taken; the worker returns only on an
            // empty queue.
            state.async_ready.wait(
                held, [&state] { return state.stopping || !state.async_queue.empty(); });
            if (state.async_queue.empty()) {
                return;
            }
            job = pop_front(state.async_queue);
        }
        // Runs without the lock so other workers keep taking jobs.
        job->run(stop);
    }
}

// Called with state.mutex held. A thread cannot join itself, so it moves its own PoolThread to
// retired for the next blocking enqueue or shutdown to join; if shutdown already took it, nothing
// happens.
void retire_blocking_thread(RuntimeState& state) {
    auto self = state.blocking_threads.find(std::this_thread::get_id());
    if (self != state.blocking_threads.end()) {
        state.retired.push_back(std::move(self->second));
        state.blocking_threads.erase(self);
    }
}

void run_blocking(RuntimeState& state) {
    const auto stop = state.stop.get_token();
    std::unique_lock<std::mutex> held(state.mutex);
    for (;;) {
        if (state.blocking_queue.empty()) {
            if (state.stopping) {
                return;
            }
            ++state.idle_blocking;
            // The predicate's result is returned, so false means the timeout passed with no work
            // and no stop.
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
        job->run(stop);
        // Destroyed before relocking, so destructors of whatever the job held run without the
        // mutex that enqueue needs.
        job.reset();
        held.lock();
    }
}

// Throws std::system_error when no thread can be started.
PoolThread start_thread(const std::shared_ptr<RuntimeState>& state, void (*body)(RuntimeState&)) {
    auto exited = std::make_shared<bool>(false);
    // The lambda holds its own shared_ptr to the state, keeping it valid even after the Runtime is
    // destroyed.
    std::thread thread([state, exited, body] {
        body(*state);
        {
            std::lock_guard<std::mutex> held(state->mutex);
            *exited = true;
        }
        // Wakes shutdown, which re-checks every thread's exited flag under the mutex.
        state->thread_exited.notify_all();
    });
    return PoolThread{std::move(thread), std::move(exited)};
}

void join_all(std::vector<PoolThread>& threads) {
    for (auto& pool_thread : threads) {
        if (pool_thread.thread.joinable()) {
            pool_thread.thread.join();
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
    // Stops when there is no poster, the poster is an empty function, or the queue runs dry. The
    // shared_ptr copy keeps this poster alive if set_main_thread_poster replaces it mid-call.
    while (state.poster && *state.poster && !state.main_queue.empty()) {
        auto job = std::move(state.main_queue.front());
        state.main_queue.pop_front();
        auto poster = state.poster;
        held.unlock();
        try {
            (*poster)(std::move(job));
        } catch (...) {
            // Clears the flag so later flushes can run; jobs still queued stay for them.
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
    // hardware_concurrency may return 0, so at least 2 workers are used.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers, BlockingPoolLimits limits)
    : state_(std::make_shared<RuntimeState>(limits)) {
    std::lock_guard<std::mutex> held(state_->mutex);
    // Zero requested workers is treated as one.
    const std::size_t count = std::max<std::size_t>(1, workers);
    state_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state_->workers.push_back(start_thread(state_, run_worker));
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::enqueue(std::unique_ptr<Job> job, Pool pool) {
    // Retired threads are collected here and joined after the lock is released.
    std::vector<PoolThread> finished;
    std::unique_ptr<Job> unrun;
    TaskFailed refusal{"runtime shut down"};
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        if (state_->stopping) {
            // Refused while stopping; dropped after the lock is released.
            unrun = std::move(job);
        } else if (pool == Pool::async) {
            state_->async_queue.push_back(std::move(job));
            state_->async_ready.notify_one();
        } else {
            finished.swap(state_->retired);
            auto& queue = state_->blocking_queue;
            queue.push_back(std::move(job));
            // Every queued job needs a thread of its own: one that is idle now
            // or a new one. Queued jobs may wait on each other, so never let
            // one wait behind another while the cap allows a thread.
            if (queue.size() <= state_->idle_blocking ||
                state_->blocking_threads.size() >= state_->limits.max_threads) {
                // Example: with 2 idle threads and now 2 jobs queued, waking one suffices; with a
                // third job queued, a new thread is started unless the cap is reached.
                state_->blocking_ready.notify_one();
            } else {
                try {
                    auto started = start_thread(state_, run_blocking);
                    const auto id = started.thread.get_id();
                    // Keyed by thread id so the thread can find and retire itself on timeout.
                    state_->blocking_threads.emplace(id, std::move(started));
                } catch (const std::system_error& e) {
                    // A living thread will get to the job eventually; with
                    // none, it would wait forever.
                    if (state_->blocking_threads.empty()) {
                        // Only this newest job is dropped; earlier queued jobs stay.
                        unrun = std::move(queue.back());
                        queue.pop_back();
                        refusal.what = std::string("could not start a thread: ") + e.what();
                    }
                }
            }
        }
    }
    // Outside the lock: the dropped callable's destructors may use the runtime.
    if (unrun) {
        unrun->drop(std::move(refusal));
    }
    join_all(finished);
}

void Runtime::set_main_thread_poster(std::function<void(std::function<void()>)> poster) {
    {
        std::lock_guard<std::mutex> held(state_->main_mutex);
        // Wrapped in a shared_ptr so a flush can keep its own reference while calling it. Clearing
        // main_closed lets posting resume after shutdown.
        state_->poster = std::make_shared<const detail::Poster>(std::move(poster));
        state_->main_closed = false;
    }
    // Hands over whatever was queued before a poster existed.
    flush_main_queue(*state_);
}

void Runtime::post_to_main(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> held(state_->main_mutex);
        if (state_->main_closed) {
            held.unlock();
            // The job is destroyed after unlocking, so its destructors run without main_mutex.
            job = nullptr;
            return;
        }
        state_->main_queue.push_back(std::move(job));
    }
    // If another thread is flushing, its loop picks this job up.
    flush_main_queue(*state_);
}

std::stop_token Runtime::stop_token() const {
    return state_->stop.get_token();
}

bool Runtime::stop_requested() const {
    return state_->stop.stop_requested();
}

ShutdownReport Runtime::shutdown(std::chrono::milliseconds grace,
                                 const std::function<void()>& tend) {
    std::vector<PoolThread> threads;
    std::deque<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        // From here on enqueue refuses new jobs.
        state_->stopping = true;
        threads = std::move(state_->workers);
        state_->workers.clear();
        // A second call finds all these containers empty, so it waits for nothing.
        for (auto& [id, pool_thread] : state_->blocking_threads) {
            threads.push_back(std::move(pool_thread));
        }
        state_->blocking_threads.clear();
        for (auto& pool_thread : state_->retired) {
            threads.push_back(std::move(pool_thread));
        }
        state_->retired.clear();
        dropped.swap(state_->async_queue);
        for (auto& job : state_->blocking_queue) {
            dropped.push_back(std::move(job));
        }
        state_->blocking_queue.clear();
    }
    std::deque<std::function<void()>> unposted;
    {
        std::lock_guard<std::mutex> held(state_->main_mutex);
        // With a working poster the queued main jobs stay for it; only without one is the queue
        // closed and emptied.
        if (!state_->poster || !*state_->poster) {
            state_->main_closed = true;
            unposted.swap(state_->main_queue);
        }
    }
    state_->async_ready.notify_all();
    state_->blocking_ready.notify_all();

    ShutdownReport report;
    report.dropped = dropped.size();
    // Dropped outside both locks; each joiner receives "runtime shut down".
    for (auto& job : dropped) {
        job->drop(TaskFailed{"runtime shut down"});
    }
    dropped.clear();
    unposted.clear();
    // Requested after the queues are emptied, so no queued job starts with a stop already
    // requested.
    state_->stop.request_stop();

    // When shutdown runs on a pool thread, that thread is never waited for.
    const auto self = std::this_thread::get_id();
    std::vector<bool> exited(threads.size(), false);
    {
        constexpr auto tend_every = std::chrono::milliseconds(5);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        std::unique_lock<std::mutex> held(state_->mutex);
        auto all_exited = [&] {
            return std::all_of(threads.begin(), threads.end(), [&](const PoolThread& t) {
                // exited is read under state.mutex, as the field requires.
                return t.thread.get_id() == self || *t.exited;
            });
        };
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // With tend, the wait wakes every 5 ms to call it; with grace 1000 and stuck threads
            // that is about 200 calls.
            const auto until = tend ? std::min(deadline, now + tend_every) : deadline;
            // Ends when every thread has exited or the deadline is reached.
            if (state_->thread_exited.wait_until(held, until, all_exited) || until >= deadline) {
                break;
            }
            held.unlock();
            tend();
            held.lock();
        }
        for (std::size_t i = 0; i < threads.size(); ++i) {
            // Snapshot taken under the lock so joining below does not race the flags.
            exited[i] = *threads[i].exited;
        }
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        auto& thread = threads[i].thread;
        if (exited[i]) {
            thread.join();
            continue;
        }
        // The calling thread is detached but not counted in the report.
        if (thread.get_id() != self) {
            ++report.detached;
        }
        thread.detach();
    }
    return report;
}

std::size_t Runtime::blocking_thread_count() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->blocking_threads.size();
}

}  // namespace velmora
