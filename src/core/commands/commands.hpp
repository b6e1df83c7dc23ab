/*
 * Declares each page command's typed arguments, the readers that build them and the table of
 * bodies the dispatcher calls. Sync bodies report only success or an error text, while async
 * bodies return an ordered JSON answer or a JSON error. An optional field is nullopt when its key
 * is absent or null in the payload.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "core/dictation/dictation.hpp"
#include "shell/app.hpp"

namespace velmora::commands {

struct BeginNativeAuthArgs {
    std::string provider;
    std::optional<std::string> email;
};

struct ConfigureDictationArgs {
    std::optional<std::string> shortcut;
    dictation::Labels labels;
};

struct ReportDictationPhaseArgs {
    std::string phase;
    std::string label;
    std::optional<std::string> code;
};

struct StartCaptureArgs {
    std::optional<std::string> device_id;
    // The page channel resolved from the payload's "onSamples" value.
    std::shared_ptr<shell::Channel> on_samples;
};

struct PasteDictationArgs {
    std::string job_id;
};

// Each reader returns the first argument error as the text the page receives.
tl::expected<BeginNativeAuthArgs, std::string> read_begin_native_auth(const shell::Invocation&);
tl::expected<ConfigureDictationArgs, std::string> read_configure_dictation(
    const shell::Invocation&);
tl::expected<ReportDictationPhaseArgs, std::string> read_report_dictation_phase(
    const shell::Invocation&);
tl::expected<StartCaptureArgs, std::string> read_start_capture(const shell::Invocation&);
tl::expected<PasteDictationArgs, std::string> read_paste_dictation(const shell::Invocation&);

using SyncResult = tl::expected<void, std::string>;
using AsyncResult = tl::expected<shell::OrderedJson, shell::Json>;

// The command bodies, every one set.
struct CommandBodies {
    std::function<AsyncResult(BeginNativeAuthArgs)> begin_native_auth;
    std::function<SyncResult(ConfigureDictationArgs)> configure_dictation;
    std::function<SyncResult(ReportDictationPhaseArgs)> report_dictation_phase;
    std::function<AsyncResult(StartCaptureArgs)> start_capture;
    // These two bodies take no arguments; the dispatcher wraps them with ignoring_args.
    std::function<SyncResult()> stop_capture;
    std::function<AsyncResult()> list_input_devices;
    std::function<AsyncResult(PasteDictationArgs)> paste_dictation;
};

// Maps an admitted call to its body; answers whether it handled the call.
bool command_dispatcher(Runtime& runtime, const CommandBodies& bodies, shell::Invocation& call);

}  // namespace velmora::commands
