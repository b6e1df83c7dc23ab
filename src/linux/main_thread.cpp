/*
 * Hands jobs to the GLib default main context, each boxed on the heap as a std::function that
 * run_job calls once and delete_job frees when GLib drops the source.
 */
#include "linux/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace velmora::linux_shell {
namespace {

gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// GLib may run the job inside this call, when the caller owns or can acquire the default context;
// otherwise it waits in the queue.
void invoke_on_main(std::function<void()> job) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                               new std::function<void()>(std::move(job)), delete_job);
}

void post_to_main_loop(std::function<void()> job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                    delete_job);
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace velmora::linux_shell
