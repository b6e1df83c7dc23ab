#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/commands/commands.hpp"
#include "core/common/config.hpp"
#include "shell/builder.hpp"
#include "shell/shortcuts.hpp"

namespace velmora::startup {

// Everything registered before the application is built, in registration order.
shell::AppSpec application_spec(const std::shared_ptr<const Configuration>& config,
                                commands::CommandBodies bodies);

// The bodies of the page commands.
commands::CommandBodies program_command_bodies();

shell::Result setup_sequence(shell::App& app);
void hotkey_handler(shell::App& app, const shell::Shortcut& shortcut, shell::KeyState state);
void run_event_handler(shell::App& app, const shell::RunEvent& event);
void single_instance_handler(shell::App& app, const std::vector<std::string>& args,
                             const std::string& cwd);

}  // namespace velmora::startup
