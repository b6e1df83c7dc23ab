#pragma once

#include <string>
#include <string_view>

#include "core/capture/audio.hpp"
#include "core/common/external_open.hpp"
#include "core/common/labels.hpp"
#include "core/common/version.hpp"
#include "core/dictation/dictation.hpp"
#include "core/policy/ipc_policy.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace velmora::main_window {

inline constexpr char user_agent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15 VelmoraDesktop/" VELMORA_VERSION;

// The bridge script with the app origin filled in at its placeholder.
std::string substitute_app_origin(std::string_view bridge);

// What the main window and its page policy use.
struct Context {
    shell::Windows& windows;
    ExternalOpener external;
    ipc_policy::DocumentTrust& trust;
    dictation::Context& dictation;
    audio::Context& capture;
};

shell::WindowSpec main_window_spec(Context& context);
shell::Result build_main_window(Context& context);

bool navigation_policy(Context& context, std::string_view url);
void new_window_policy(Context& context, std::string_view url);
void page_load_hook(Context& context, shell::Webview& webview, shell::LoadPhase phase,
                    std::string_view url);
// Whatever the last page started natively ends with it: the paste gate is
// disarmed and the dictation returns to idle under a new generation.
void page_load_reset(Context& context);
void main_window_events(Context& context, const shell::WindowEvent& event);
// What the dead page had going ends with it, as at a page load.
void web_process_ended(Context& context, std::string_view reason,
                       std::chrono::milliseconds reload_in);

// Whether a loaded document is the app's own (anything else is sent back to "/go").
bool is_own_document(std::string_view url);

}  // namespace velmora::main_window
