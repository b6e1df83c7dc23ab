#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/result.hpp"

namespace velmora::shell {

struct Modifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    // The Super key here.
    bool command = false;

    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A parsed shortcut: its modifiers and its key, by W3C KeyboardEvent code value.
struct Shortcut {
    Modifiers modifiers;
    std::string key;

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class KeyState { pressed, released };

// System-wide shortcuts, registered and released by their text.
class Shortcuts {
  public:
    virtual ~Shortcuts() = default;
    virtual tl::expected<Shortcut, std::string> parse(std::string_view text) const = 0;
    virtual Result register_shortcut(std::string_view text) = 0;
    virtual Result unregister_shortcut(std::string_view text) = 0;
    // The one handler of every registered shortcut: one press and one release per
    // physical press, on the main thread, while the service's table is locked, so
    // the handler must not register or release shortcuts.
    virtual void set_handler(std::function<void(const Shortcut&, KeyState)> handler) = 0;
};

}  // namespace velmora::shell
