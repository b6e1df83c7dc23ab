#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::linux_shell {

// Reads one target of the X clipboard straight from its owner, on the main
// thread. GTK's own reader grows its buffer by one reallocation per piece of an
// incremental transfer: fine where realloc moves pages, but a copy of all read
// so far per piece elsewhere (sanitizer builds). This one grows its buffer once,
// by the size the owner announces, and gives up on data past a limit as soon as
// it shows, before holding it.
class ClipboardReader {
  public:
    struct Outcome {
        // None when refused, not bytes, or larger than the limit.
        std::optional<std::vector<std::uint8_t>> data;
        bool too_large = false;
    };
    using Done = std::function<void(Outcome)>;

    virtual ~ClipboardReader() = default;
    // One read at a time; a new read abandons the one under way.
    virtual void read(const std::string& target, std::size_t limit, Done done) = 0;
    // Late answers of the read under way are dropped; `done` is not called.
    virtual void abandon() = 0;
};

// The reader of the default display, made on first use; main thread only.
ClipboardReader& clipboard_reader();

}  // namespace velmora::linux_shell
