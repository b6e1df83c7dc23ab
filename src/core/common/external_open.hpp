#pragma once

#include <chrono>
#include <optional>

#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "url/url.hpp"

namespace velmora {

// Admits at most one external open a second for the whole process; one of the
// application's shared state objects.
class ExternalOpenLimit {
  public:
    bool admit(std::chrono::steady_clock::time_point now);

  private:
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_;
};

// What opening a link outside the program takes.
struct ExternalOpener {
    shell::UrlOpener& opener;
    ExternalOpenLimit& limit;
    const Clock& clock;
};

// Opens a URL with the system's default handler, at most once a second.
void open_externally(const ExternalOpener& external, const url::Url& url);

}  // namespace velmora
