/*
 * Routes a page call by command name to its body. A reader first turns the payload into a typed
 * argument struct, then the body runs and the call's responder is resolved or rejected. Configure,
 * report-phase and stop run on the calling thread and resolve with null on success. The other
 * commands move the call into a task on the runtime, which answers with the body's JSON value or
 * its error. A reader error rejects the call before the body runs, and an unknown name returns
 * false with the call untouched.
 */
#include "core/commands/commands.hpp"

#include "core/common/arguments.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::commands {
namespace {

// The body runs only when the reader succeeds; sync bodies carry no value, so success resolves
// with null.
template <class Read, class Body>
void run_sync(shell::Invocation& call, Read read, const Body& body) {
    auto args = read(call);
    if (!args) {
        call.responder->reject(args.error());
        return;
    }
    auto done = body(*std::move(args));
    if (done) {
        call.responder->resolve(nullptr);
    } else {
        call.responder->reject(done.error());
    }
}

// The invocation is moved into the task's capture, so once this runs the caller's `call` must not
// be used to answer; reading the payload also happens inside the task.
template <class Read, class Body>
void spawn_async(Runtime& runtime, shell::Invocation& call, Read read, Body body) {
    runtime.spawn([call = std::move(call), read, body] {
        // Nobody joins the task: a body that throws answers the page here.
        try {
            auto args = read(call);
            if (!args) {
                call.responder->reject(args.error());
                return;
            }
            auto answer = body(*std::move(args));
            if (answer) {
                call.responder->resolve(*std::move(answer));
            } else {
                call.responder->reject(answer.error());
            }
        } catch (const std::exception& e) {
            // The failure is both logged and sent to the page, each prefixed with the command
            // name.
            log_line(LogArea::shell, "command " + call.command + " failed: " + e.what());
            call.responder->reject("Command " + call.command + " failed: " + e.what());
        } catch (...) {
            log_line(LogArea::shell, "command " + call.command + " failed");
            call.responder->reject("Command " + call.command + " failed");
        }
    });
}

// The empty argument type lets commands without arguments share run_sync and spawn_async with the
// others.
struct NoArgs {};

// Never fails and never reads the payload, so these commands ignore even a payload that failed to
// parse.
tl::expected<NoArgs, std::string> read_nothing(const shell::Invocation&) {
    return NoArgs{};
}

// Adapts a zero-argument body to the one-argument form the runners call.
template <class Body>
auto ignoring_args(Body body) {
    return [body](NoArgs) { return body(); };
}

}  // namespace

// Keys are read in order and the first error is returned; an absent or null email becomes nullopt,
// while an absent provider is a missing-key error.
tl::expected<BeginNativeAuthArgs, std::string> read_begin_native_auth(
    const shell::Invocation& call) {
    auto provider = arguments::required_text(call, "provider");
    if (!provider) {
        return tl::unexpected(provider.error());
    }
    auto email = arguments::optional_text(call, "email");
    if (!email) {
        return tl::unexpected(email.error());
    }
    return BeginNativeAuthArgs{*provider, *email};
}

tl::expected<ConfigureDictationArgs, std::string> read_configure_dictation(
    const shell::Invocation& call) {
    auto shortcut = arguments::optional_text(call, "hotkey");
    if (!shortcut) {
        return tl::unexpected(shortcut.error());
    }
    auto labels_value = arguments::required_value(call, "labels");
    if (!labels_value) {
        return tl::unexpected(labels_value.error());
    }
    // A labels error is wrapped with the command name and the key "labels".
    auto labels = dictation::read_labels(**labels_value);
    if (!labels) {
        return tl::unexpected(arguments::invalid_value(call.command, "labels", labels.error()));
    }
    return ConfigureDictationArgs{*shortcut, *labels};
}

tl::expected<ReportDictationPhaseArgs, std::string> read_report_dictation_phase(
    const shell::Invocation& call) {
    auto phase = arguments::required_text(call, "phase");
    if (!phase) {
        return tl::unexpected(phase.error());
    }
    auto label = arguments::required_text(call, "label");
    if (!label) {
        return tl::unexpected(label.error());
    }
    auto code = arguments::optional_text(call, "code");
    if (!code) {
        return tl::unexpected(code.error());
    }
    return ReportDictationPhaseArgs{*phase, *label, *code};
}

tl::expected<StartCaptureArgs, std::string> read_start_capture(const shell::Invocation& call) {
    auto device_id = arguments::optional_text(call, "deviceId");
    if (!device_id) {
        return tl::unexpected(device_id.error());
    }
    auto channel = arguments::required_channel(call, "onSamples");
    if (!channel) {
        return tl::unexpected(channel.error());
    }
    return StartCaptureArgs{*device_id, *channel};
}

tl::expected<PasteDictationArgs, std::string> read_paste_dictation(const shell::Invocation& call) {
    // map turns the id into the struct; a reader error passes through unchanged.
    return arguments::required_text(call, "jobId").map([](std::string id) {
        return PasteDictationArgs{std::move(id)};
    });
}

// A name matching no branch returns false before anything is answered.
bool command_dispatcher(Runtime& runtime, const CommandBodies& bodies, shell::Invocation& call) {
    const auto& name = call.command;
    if (name == "configure_dictation") {
        run_sync(call, read_configure_dictation, bodies.configure_dictation);
    } else if (name == "report_dictation_phase") {
        run_sync(call, read_report_dictation_phase, bodies.report_dictation_phase);
    } else if (name == "stop_capture") {
        run_sync(call, read_nothing, ignoring_args(bodies.stop_capture));
    } else if (name == "begin_native_auth") {
        spawn_async(runtime, call, read_begin_native_auth, bodies.begin_native_auth);
    } else if (name == "start_capture") {
        spawn_async(runtime, call, read_start_capture, bodies.start_capture);
    } else if (name == "list_input_devices") {
        spawn_async(runtime, call, read_nothing, ignoring_args(bodies.list_input_devices));
    } else if (name == "paste_dictation") {
        spawn_async(runtime, call, read_paste_dictation, bodies.paste_dictation);
    } else {
        return false;
    }
    return true;
}

}  // namespace velmora::commands
