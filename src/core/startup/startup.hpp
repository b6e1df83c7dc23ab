#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/commands.hpp"
#include "core/common/config.hpp"
#include "core/startup/features.hpp"
#include "shell/builder.hpp"
#include "shell/shortcuts.hpp"

namespace velmora::startup {

// Makes the page commands' bodies once the features are assembled.
using BodiesFactory = std::function<commands::CommandBodies(shell::App&, Features&)>;

// Everything registered before the application is built, in registration order.
shell::AppSpec application_spec(const std::shared_ptr<const Configuration>& config,
                                BodiesFactory bodies);

// The bodies of the page commands.
commands::CommandBodies program_command_bodies(shell::App& app, Features& features);

shell::Result setup_sequence(shell::App& app, Features& features);
void hotkey_handler(shell::App& app, const shell::Shortcut& shortcut, shell::KeyState state);
void run_event_handler(shell::App& app, const shell::RunEvent& event);
void single_instance_handler(shell::App& app, Features& features,
                             const std::vector<std::string>& args, const std::string& cwd);

}  // namespace velmora::startup
