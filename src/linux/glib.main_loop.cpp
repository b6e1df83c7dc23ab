#include "linux/glib.main_loop.hpp"

#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/log.hpp"

namespace velmora::linux_shell {
namespace {

// One queue and at most one idle source draining it: GLib does not promise an
// order between separate sources, and ThreadSanitizer cannot see GLib's own
// locking, so the hand-over happens under a mutex of ours.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    // Posted from other threads after the close, for the main thread to destroy.
    std::deque<std::function<void()>> dropped;
    bool scheduled = false;
    bool closed = false;
};

// Static initialisation runs on the process's main thread.
const std::thread::id process_main_thread = std::this_thread::get_id();

// Never destroyed: a detached thread may still post while statics are torn down.
MainQueue& main_queue() {
    static auto* queue = new MainQueue;
    return *queue;
}

void run_guarded(std::function<void()>& job) noexcept {
    // An exception must not unwind through GLib's C frames.
    try {
        job();
    } catch (const std::exception& e) {
        log_plain_line(std::string("a main loop job failed: ") + e.what());
    } catch (...) {
        log_plain_line("a main loop job failed with an unknown exception");
    }
}

// Runs the jobs queued when it starts; later ones wait for the next dispatch,
// so a stream of posts cannot starve input and drawing.
gboolean drain(gpointer) {
    auto& queue = main_queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard held(queue.mutex);
        batch.swap(queue.jobs);
    }
    for (auto& job : batch) {
        run_guarded(job);
        job = nullptr;
    }
    std::lock_guard held(queue.mutex);
    if (queue.jobs.empty()) {
        queue.scheduled = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void post_to_main_loop(std::function<void()> job) {
    auto& queue = main_queue();
    bool attach = false;
    {
        std::unique_lock held(queue.mutex);
        if (queue.closed) {
            if (on_main_thread()) {
                held.unlock();
                job = nullptr;
            } else {
                queue.dropped.push_back(std::move(job));
            }
            return;
        }
        queue.jobs.push_back(std::move(job));
        attach = !std::exchange(queue.scheduled, true);
    }
    if (attach) {
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

void close_main_loop_queue() {
    auto& queue = main_queue();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard held(queue.mutex);
        queue.closed = true;
        dropped.swap(queue.jobs);
    }
}

void release_dropped_main_loop_jobs() {
    auto& queue = main_queue();
    std::deque<std::function<void()>> dropped;
    std::lock_guard held(queue.mutex);
    dropped.swap(queue.dropped);
}

void reopen_main_loop_queue() {
    auto& queue = main_queue();
    std::lock_guard held(queue.mutex);
    queue.closed = false;
}

bool on_main_thread() {
    // GLib owns the context only while a loop runs; the program's GTK objects
    // still belong to the main thread before and after.
    return std::this_thread::get_id() == process_main_thread ||
           g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace velmora::linux_shell
