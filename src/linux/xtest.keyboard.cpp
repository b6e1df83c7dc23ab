#include "linux/xtest.keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <mutex>
#include <utility>

#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

using DisplayHandle = Handle<Display, XCloseDisplay>;

// The keys at these positions under the standard keymap, for a keymap that
// has no key for the symbol.
constexpr KeyCode control_position = 37;
constexpr KeyCode v_position = 55;

DisplayHandle open_display(const std::string& name) {
    return DisplayHandle(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

bool has_xtest(Display* display) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
}

using KeymapHandle = Handle<KeySym, XFree>;

// The key that gives the symbol in the keymap as it is now, asked of the
// server: Xlib's own copy only follows a layout switch when the connection's
// events are read, which this one never does. On Dvorak the V position types
// "k", and Control+K pastes nothing.
KeyCode keycode_for(Display* display, KeySym symbol, KeyCode position) {
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display, &lowest, &highest);
    int per_key = 0;
    KeymapHandle keymap(
        XGetKeyboardMapping(display, static_cast<KeyCode>(lowest), highest - lowest + 1, &per_key));
    if (!keymap) {
        return position;
    }
    // A key that gives the symbol unshifted comes before one that needs a modifier.
    for (int column = 0; column < per_key; ++column) {
        for (int code = lowest; code <= highest; ++code) {
            if (keymap.get()[(code - lowest) * per_key + column] == symbol) {
                return static_cast<KeyCode>(code);
            }
        }
    }
    return position;
}

// Holds the connection for as long as it lives, so the key events of two
// pastes never interleave.
class XTestSender final : public shell::KeySender {
  public:
    XTestSender(std::unique_lock<std::mutex> held, Display* display)
        : held_connection_(std::move(held)),
          display_(display),
          control_(keycode_for(display_, XK_Control_L, control_position)),
          v_(keycode_for(display_, XK_v, v_position)) {}

    XTestSender(const XTestSender&) = delete;
    XTestSender& operator=(const XTestSender&) = delete;

    // A key left down would stay down for the whole session.
    ~XTestSender() override {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i]) {
                (void)send(i == 0 ? control_ : v_, false);
            }
        }
    }

    shell::Result press(shell::Key key) override { return change(key, true); }
    shell::Result release(shell::Key key) override { return change(key, false); }
    shell::Result click(shell::Key key) override {
        if (auto pressed = change(key, true); !pressed) {
            return pressed;
        }
        return change(key, false);
    }

  private:
    shell::Result change(shell::Key key, bool down) {
        const auto index = key == shell::Key::control ? 0u : 1u;
        auto sent = send(index == 0 ? control_ : v_, down);
        if (sent) {
            held_[index] = down;
        }
        return sent;
    }

    shell::Result send(KeyCode code, bool down) {
        if (XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime) == 0) {
            return tl::unexpected(std::string("the X server refused the key event"));
        }
        XSync(display_, False);
        return {};
    }

    std::unique_lock<std::mutex> held_connection_;
    Display* display_;
    KeyCode control_;
    KeyCode v_;
    std::array<bool, 2> held_{};
};

// One connection of its own for the program's life: opening one per paste
// costs more than the key events themselves.
class XTestKeyboard final : public shell::Keyboard {
  public:
    explicit XTestKeyboard(std::string display_name) : display_name_(std::move(display_name)) {}

    // No permission prompt exists here: XTest on the display is the permission.
    bool is_trusted() override {
        std::unique_lock held(mutex_);
        return connection(held).has_value();
    }

    tl::expected<std::unique_ptr<shell::KeySender>, std::string> open() override {
        std::unique_lock held(mutex_);
        auto display = connection(held);
        if (!display) {
            return tl::unexpected(display.error());
        }
        return std::make_unique<XTestSender>(std::move(held), *display);
    }

  private:
    tl::expected<Display*, std::string> connection(const std::unique_lock<std::mutex>&) {
        if (!display_) {
            display_ = open_display(display_name_);
            if (!display_) {
                return tl::unexpected("cannot open the X display " + display_name_);
            }
            xtest_ = has_xtest(display_.get());
        }
        if (!xtest_) {
            return tl::unexpected(std::string("the X display has no XTest extension"));
        }
        return display_.get();
    }

    std::string display_name_;
    std::mutex mutex_;
    DisplayHandle display_;
    bool xtest_ = false;
};

}  // namespace

std::unique_ptr<shell::Keyboard> make_xtest_keyboard(std::string display_name) {
    return std::make_unique<XTestKeyboard>(std::move(display_name));
}

}  // namespace velmora::linux_shell
