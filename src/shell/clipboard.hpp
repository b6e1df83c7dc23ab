#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "shell/result.hpp"

namespace velmora::shell {

// What the clipboard offered: each target kept with its data, and the targets
// served again by converting a kept one (other forms of the text, other formats
// of the picture).
struct ClipboardContents {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> targets;
    std::vector<std::string> derived;

    bool empty() const { return targets.empty(); }
};

// An open clipboard. Every call blocks until the main thread has carried it out,
// so it is used off the main thread; the main loop keeps serving the clipboard.
class ClipboardSession {
  public:
    virtual ~ClipboardSession() = default;
    virtual tl::expected<ClipboardContents, std::string> save() = 0;
    // Text that clipboard managers leave out of their history.
    virtual Result write_concealed_text(const std::string& text) = 0;
    // Puts saved contents back as an ordinary entry; empty contents clear the clipboard.
    virtual Result restore(ClipboardContents contents) = 0;
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual tl::expected<std::unique_ptr<ClipboardSession>, std::string> open() = 0;
};

}  // namespace velmora::shell
