#pragma once

#include <string>
#include <string_view>

#include "core/common/labels.hpp"
#include "core/common/version.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace velmora::main_window {

inline constexpr char user_agent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15 VelmoraDesktop/" VELMORA_VERSION;

// The bridge script with the app origin filled in at its placeholder.
std::string substitute_app_origin(std::string_view bridge);

shell::WindowSpec main_window_spec(shell::App& app);
shell::Result build_main_window(shell::App& app);

bool navigation_policy(shell::App& app, std::string_view url);
void new_window_policy(shell::App& app, std::string_view url);
void page_load_hook(shell::App& app, shell::Webview& webview, shell::LoadPhase phase,
                    std::string_view url);
// Whatever the last page started natively ends with it: the paste gate is
// disarmed and the dictation returns to idle under a new generation.
void page_load_reset(shell::App& app);
void main_window_events(shell::App& app, const shell::WindowEvent& event);
// What the dead page had going ends with it, as at a page load.
void web_process_ended(shell::App& app, std::string_view reason,
                       std::chrono::milliseconds reload_in);

// Whether a loaded document is the app's own (anything else is sent back to "/go").
bool is_own_document(std::string_view url);

}  // namespace velmora::main_window
