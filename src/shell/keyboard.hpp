#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "shell/result.hpp"

namespace velmora::shell {

enum class Key {
    control,
    // The key that types "v" in the current layout.
    v,
};

// Synthesised key events; closed when destroyed.
class KeySender {
  public:
    virtual ~KeySender() = default;
    virtual Result press(Key key) = 0;
    virtual Result click(Key key) = 0;
    virtual Result release(Key key) = 0;
};

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    // Whether the system lets this program send input to other applications.
    virtual bool is_trusted() = 0;
    virtual tl::expected<std::unique_ptr<KeySender>, std::string> open() = 0;
};

}  // namespace velmora::shell
