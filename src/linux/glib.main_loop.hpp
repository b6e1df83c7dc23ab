#pragma once

#include <functional>

namespace velmora::linux_shell {

// Queues `job` for the GLib main loop (the default main context), from any
// thread, the main thread included: jobs run one at a time, in the order they
// were posted, never at once inside the call. A job that throws is reported on
// standard error and the next one runs.
//
// Once the queue is closed, a job is dropped unrun: destroyed at once when
// posted on the main thread; posted from another thread, it waits until the
// main thread calls release_dropped_main_loop_jobs(), so that nothing a job
// holds (GTK and WebKit objects) is released off the main thread. Whatever
// waits for a dropped job (a promise it holds) then wakes with a failure
// instead of hanging.
void post_to_main_loop(std::function<void()> job);

// Whether the caller runs on the GLib main loop's thread: the thread that owns
// the default main context, or, while no loop runs (before it starts and
// after it ends), the process's main thread.
bool on_main_thread();

// For when the main loop has ended: destroys the queued jobs unrun, on the
// calling thread, and closes the queue. Jobs already running are not affected.
void close_main_loop_queue();

// Destroys, on the calling thread (the main one), the jobs that other threads
// posted since the queue closed.
void release_dropped_main_loop_jobs();

// Opens the queue again, for a process that runs another main loop later.
void reopen_main_loop_queue();

}  // namespace velmora::linux_shell
