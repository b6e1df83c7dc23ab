#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/guarded.hpp"
#include "url/url.hpp"

namespace velmora::ipc_policy {

// The page policy: may `command` be called from webview `label` showing `url`?
bool allowed(std::string_view command, std::string_view label, const url::Url& url);

inline constexpr char refusal[] = "native command is unavailable on this page";

// The document the main window last started loading.
class DocumentTrust {
  public:
    // Replaces the recorded document; a poisoned lock leaves it unchanged.
    void record(std::optional<url::Url> document_url);
    bool permits(std::string_view command, std::string_view label);

  private:
    Guarded<std::optional<url::Url>> document_url_;
};

// Both the recorded document and the webview's current URL pass the page
// policy; a URL the webview cannot name is judged as a foreign one.
bool page_admits(DocumentTrust& trust, std::string_view command, std::string_view label,
                 const std::optional<std::string>& current_url);

// The application's command entry point: the page must be admitted before the
// dispatcher runs.
bool command_gate(DocumentTrust& trust, shell::Invocation& invocation,
                  const shell::CommandEntry& dispatcher);

}  // namespace velmora::ipc_policy
