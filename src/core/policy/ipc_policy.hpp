#pragma once

#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "support/guarded.hpp"
#include "url/url.hpp"

namespace velmora::ipc_policy {

// The page policy: may `command` be called from webview `label` showing `url`?
bool allowed(std::string_view command, std::string_view label, const url::Url& url);

inline constexpr char refusal[] = "native command is unavailable on this page";

}  // namespace velmora::ipc_policy

namespace velmora {

// The document the main window last started loading.
class DocumentTrust {
  public:
    // Replaces the recorded document; a poisoned lock leaves it unchanged.
    void record(std::optional<url::Url> document_url);
    bool permits(std::string_view command, std::string_view label);

  private:
    Guarded<std::optional<url::Url>> document_url_;
};

// The application's command entry point: both the recorded document and the
// webview's current URL must pass the page policy before the dispatcher runs.
bool command_gate(shell::App& app, shell::Invocation& invocation,
                  const shell::CommandEntry& dispatcher);

}  // namespace velmora
