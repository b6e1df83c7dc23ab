/*
 * Builds the configuration on its own thread with an 8 MiB stack and waits for it to finish. It
 * then wraps the startup spec with the update service and hands it to the GTK application, whose
 * run loop gives the exit status. The thread writes its outcome into a ConfigurationJob on the
 * caller's stack. Joining before reading that job keeps the two threads' accesses ordered. Each
 * failure prints a line to stderr and returns the shell's failure status.
 */
#include "program/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/common/config.hpp"
#include "core/startup/startup.hpp"
#include "linux/gtk.application.hpp"
#include "shell/builder.hpp"
#include "update/bundle.hpp"
#include "update/service.hpp"

namespace velmora {
namespace {

constexpr std::size_t configuration_stack_size = std::size_t{8} * 1024 * 1024;

// Shared with the builder thread, which sets result on success or error on failure; run reads it
// only after pthread_join.
struct ConfigurationJob {
    std::function<tl::expected<Configuration, std::string>()> build;
    std::shared_ptr<Configuration> result;
    std::string error;
};

void* build_configuration_thread(void* data) {
    // Linux caps thread names at 15 characters plus the terminator, and this name fits.
    pthread_setname_np(pthread_self(), "gen-app-context");
    auto* job = static_cast<ConfigurationJob*>(data);
    auto built = job->build();
    if (built) {
        job->result = std::make_shared<Configuration>(*std::move(built));
    } else {
        job->error = built.error();
    }
    return nullptr;
}

// The platform-free update service, and the bundle it replaces when the
// program runs from one.
shell::AppSpec with_updates(shell::AppSpec spec) {
    // running_bundle is passed as a function, not called here, so the service looks the bundle up
    // itself when it needs it.
    spec.make_updates = [](std::shared_ptr<shell::Https> https) {
        return update::make_update_service(std::move(https), update::running_bundle);
    };
    // Without a running bundle, bundle and tidy_bundle keep whatever the spec already held.
    if (auto bundle = update::running_bundle()) {
        spec.bundle = *std::move(bundle);
        spec.tidy_bundle = update::remove_leftovers;
    }
    return spec;
}

}  // namespace

ProgramParts shipped_parts() {
    return {[] { return build_configuration(); }, startup::program_command_bodies};
}

int run(int argc, char** argv, ProgramParts parts) {
    ConfigurationJob job;
    job.build = std::move(parts.configuration);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, configuration_stack_size);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, build_configuration_thread, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     std::strerror(started));
        return shell::failure_exit_status;
    }
    // The join is the only synchronization with the builder thread, so job must not be read before
    // it.
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     job.error.c_str());
        return shell::failure_exit_status;
    }
    auto application = linux_shell::build_application(
        with_updates(startup::application_spec(std::move(job.result), std::move(parts.bodies))),
        argc, argv);
    if (!application) {
        std::fprintf(stderr, "error while building Velmora desktop: %s\n",
                     application.error().c_str());
        return shell::failure_exit_status;
    }
    return (*application)->run();
}

}  // namespace velmora
