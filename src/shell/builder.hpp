#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/https.hpp"
#include "shell/page_call.hpp"
#include "shell/updater.hpp"

namespace velmora::shell {

// The status the program ends with when it cannot start or its setup fails.
inline constexpr int failure_exit_status = 101;

// Everything the program registers before the application is built.
struct AppSpec {
    std::string application_id;
    // A second launch's arguments and working directory, in the running instance.
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
        single_instance;
    std::map<std::string, SchemeHandler> schemes;
    StateRegistry state;
    PermissionCheck permission_check;
    std::function<bool(App&, Invocation&)> command_entry;
    std::function<Result(App&)> setup;
    std::function<void(App&, const RunEvent&)> run_event;
    // The default icon of every window: RGBA pixels, 4 bytes each, rows top to bottom.
    std::span<const std::uint8_t> window_icon_rgba;
    int window_icon_width = 0;
    int window_icon_height = 0;
    // The URL schemes whose links the deep-link service hands to the program.
    std::vector<std::string> deep_link_schemes;
    // The update service, made over the platform's HTTPS client.
    std::function<std::shared_ptr<Updates>(std::shared_ptr<Https>)> make_updates;
    // The release bundle the program runs from, none when it was installed any
    // other way; registered for the links and tidied at start-up, in the background.
    std::optional<std::filesystem::path> bundle;
    std::function<void(const std::filesystem::path&)> tidy_bundle;
};

}  // namespace velmora::shell
