#pragma once

#include <functional>

namespace velmora::linux_shell {

// Queues `job` for the GLib main loop (the default main context), from any
// thread, the main thread included: jobs run one at a time, in the order they
// were posted, never at once inside the call. A job that throws is reported on
// standard error and the next one runs.
//
// Once the queue is closed, a job is destroyed unrun at once, on the posting
// thread: whatever waits for it (a promise it holds) wakes with a failure
// instead of hanging.
void post_to_main_loop(std::function<void()> job);

// Whether the caller runs on the GLib main loop's thread: the thread that owns
// the default main context, or, while no loop runs (before it starts and
// after it ends), the process's main thread.
bool on_main_thread();

// For when the main loop has ended: destroys the queued jobs unrun, on the
// calling thread, and closes the queue. Jobs already running are not affected.
void close_main_loop_queue();

// Opens the queue again, for a process that runs another main loop later.
void reopen_main_loop_queue();

}  // namespace velmora::linux_shell
