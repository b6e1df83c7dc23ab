#pragma once

#include <functional>

namespace velmora::linux_shell {

// Runs `job` on the GLib main loop's thread: at once when already there,
// otherwise as soon as the loop gets to it.
void invoke_on_main(std::function<void()> job);

// Queues `job` for the main loop even when called from the main thread.
void post_to_main_loop(std::function<void()> job);

// Whether the caller runs on the GLib main loop's thread.
bool on_main_thread();

}  // namespace velmora::linux_shell
