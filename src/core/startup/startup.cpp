/*
 * Builds the application's spec: the shared state objects, the hooks, and a setup step that
 * assembles the features and the page command bodies. One Assembly, shared by all the hooks, holds
 * what setup creates. The command entry reads it on the main thread, while the run-event and
 * second-instance hooks read the atomic published pointer. setup_sequence then installs the
 * shortcut handler, builds the windows, routes deep links, builds the tray, and starts the update
 * check, stopping at the first failure.
 */
#include "core/startup/startup.hpp"

#include <atomic>

#include "core/capture/audio.hpp"
#include "core/commands/commands.hpp"
#include "core/common/external_open.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/native_paste.hpp"
#include "core/paste/paste_gate.hpp"
#include "core/policy/ipc_policy.hpp"
#include "core/sign_in/deeplink.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/updates/updater.hpp"
#include "core/window/main_window.hpp"
#include "core/window/overlay.hpp"
#include "core/window/tray.hpp"
#include "core/window/tray_icon.hpp"
#include "core/window/window_icon.hpp"

namespace velmora::startup {
namespace {

// What start-up assembles once the loop is ready; the command entry reads it.
// Both run on the main thread.
struct Assembly {
    // Empty until setup succeeds; the command entry refuses every call until then.
    std::unique_ptr<Features> features;
    commands::CommandBodies bodies;
    // The features once assembled, for handlers that may run on a worker.
    std::atomic<Features*> published{nullptr};
};

}  // namespace

// Each state object registered here is what assemble_features later finds with require_state; a
// type left out makes setup fail.
shell::AppSpec application_spec(const std::shared_ptr<const Configuration>& config,
                                BodiesFactory bodies) {
    shell::AppSpec spec;
    spec.application_id = std::string(config->identifier());
    // Shared by the closures below, so it lives as long as the spec's hooks do.
    auto assembly = std::make_shared<Assembly>();
    spec.single_instance = [assembly](shell::App& app, const std::vector<std::string>& args,
                                      const std::string& cwd) {
        // Before setup publishes the features, a second launch is ignored.
        if (auto* features = assembly->published.load(std::memory_order_acquire)) {
            single_instance_handler(app, *features, args, cwd);
        }
    };
    spec.schemes.emplace(overlay::scheme, overlay::overlay_page_handler);
    spec.state.manage(std::make_shared<ipc_policy::DocumentTrust>());
    spec.state.manage(std::make_shared<audio::AudioState>());
    spec.state.manage(std::make_shared<PasteGate>());
    spec.state.manage(std::make_shared<native_auth::NativeAuth>());
    spec.state.manage(std::make_shared<dictation::DictationUi>());
    spec.state.manage(std::make_shared<ExternalOpenLimit>());
    // Registered as a const Configuration, matching the type assemble_features asks for.
    spec.state.manage(config);
    spec.permission_check = [config](std::string_view command, std::string_view label,
                                     std::string_view url) {
        return config->permissions.admits(command, label, url);
    };
    // A call is first refused if setup has not finished, then passes the document-trust gate, and
    // only then is dispatched to the bodies.
    spec.command_entry = [assembly](shell::App& app, shell::Invocation& call) {
        if (!assembly->features) {
            call.responder->reject(ipc_policy::refusal);
            return true;
        }
        return ipc_policy::command_gate(
            assembly->features->trust, call, [&app, assembly](shell::Invocation& admitted) {
                return commands::command_dispatcher(app.runtime(), assembly->bodies, admitted);
            });
    };
    // The factory is moved in and called once, after the features exist, so its lambdas can bind
    // to them.
    spec.setup = [assembly, bodies = std::move(bodies)](shell::App& app) -> shell::Result {
        auto features = assemble_features(app);
        if (!features) {
            return tl::unexpected(features.error());
        }
        assembly->features = *std::move(features);
        assembly->bodies = bodies(app, *assembly->features);
        // The release store comes after both features and bodies are set, so a thread that sees
        // the pointer with an acquire load also sees them fully built. It happens before
        // setup_sequence, so the hooks may run while windows are still being built.
        assembly->published.store(assembly->features.get(), std::memory_order_release);
        // A failure here leaves the features assembled and published.
        return setup_sequence(app, *assembly->features);
    };
    spec.run_event = [assembly](shell::App&, const shell::RunEvent& event) {
        if (auto* features = assembly->published.load(std::memory_order_acquire)) {
            run_event_handler(*features, event);
        }
    };
    spec.window_icon_rgba = window_icon::rgba;
    spec.window_icon_width = window_icon::width;
    spec.window_icon_height = window_icon::height;
    // Read from the same configuration as assemble_features, so the registered schemes and the
    // callback scheme agree.
    spec.deep_link_schemes = deeplink::configured_schemes(*config);
    return spec;
}

// Each body captures the features by reference; the assembly keeps them alive.
commands::CommandBodies program_command_bodies(shell::App&, Features& features) {
    commands::CommandBodies bodies;
    // Matches the page contract: the error text becomes a rejection, and null means the flow has
    // started.
    bodies.begin_native_auth =
        [&features](const commands::BeginNativeAuthArgs& args) -> commands::AsyncResult {
        auto started = native_auth::begin_native_auth(features.sign_in, args.provider, args.email);
        if (!started) {
            return tl::unexpected(shell::Json(started.error()));
        }
        return shell::Json(nullptr);
    };
    bodies.configure_dictation = [&features](const commands::ConfigureDictationArgs& args) {
        return dictation::configure_dictation(features.dictation, args.shortcut, args.labels);
    };
    bodies.report_dictation_phase = [&features](const commands::ReportDictationPhaseArgs& args) {
        return dictation::report_dictation_phase(features.dictation, args.phase, args.label);
    };
    bodies.paste_dictation = [&features](const commands::PasteDictationArgs& args) {
        return native_paste::paste_dictation(features.paste, args.job_id);
    };
    bodies.start_capture = [&features](commands::StartCaptureArgs args) {
        return audio::start_capture(features.capture, std::move(args.device_id),
                                    std::move(args.on_samples));
    };
    // Stopping has no failure of its own to report, so it always answers with an empty success.
    bodies.stop_capture = [&features]() -> commands::SyncResult {
        audio::stop_capture(features.capture);
        return {};
    };
    bodies.list_input_devices = [&features] { return audio::list_input_devices(features.capture); };
    return bodies;
}

// Steps run in order and the first failure returns at once, leaving the later steps undone.
shell::Result setup_sequence(shell::App& app, Features& features) {
    // Installed before any shortcut can be registered.
    features.dictation.shortcuts.set_handler(
        [&dictation = features.dictation](const shell::Shortcut& shortcut, shell::KeyState state) {
            shortcut_handler(dictation, shortcut, state);
        });
    if (auto built = main_window::build_main_window(features.window); !built) {
        return built;
    }
    if (auto built = overlay::build_overlay_window(app); !built) {
        return built;
    }
    if (auto routed = deeplink::setup(features.deep_links); !routed) {
        return routed;
    }
    // The default shortcut is registered only after the handler above is installed.
    tray::register_default_shortcut(features.dictation);
    if (auto built = tray::build_tray(features.tray, tray_icon::png); !built) {
        return built;
    }
    // Runs last and returns at once; the check itself happens on a background thread.
    update::check_on_startup(features.updates);
    return {};
}

void shortcut_handler(dictation::Context& dictation, const shell::Shortcut&,
                      shell::KeyState state) {
    // Only a press counts as pressed; every other key state is passed on as not pressed.
    dictation::on_shortcut(dictation, state == shell::KeyState::pressed);
}

void run_event_handler(Features& features, const shell::RunEvent& event) {
    // A reopen shows the main window only when none is visible.
    if (event.kind == shell::RunEventKind::reopen && !event.has_visible_windows) {
        dictation::show_main_window(features.dictation.windows);
    }
}

void single_instance_handler(shell::App&, Features& features, const std::vector<std::string>& args,
                             const std::string&) {
    // Arguments of a later launch are routed as deep links first, so a sign-in callback is taken
    // even if showing the window fails.
    deeplink::route_arguments(features.deep_links, args);
    dictation::show_main_window(features.dictation.windows);
}

}  // namespace velmora::startup
