// Key events by X key code, for the shortcut tests: xdotool reads a number
// below 10 as a key symbol ("9" is the digit), so Escape (9) cannot be sent
// with it by code.
//
//   x11_keys +37 +50 +40 -40 -50 -37      presses (+) and releases (-) keys, in
//                                         order, with XTest
//   x11_keys grab KEYCODE MODIFIER_MASK   holds that one exact combination on the
//                                         root window, as another application
//                                         would, until ended by a signal; prints
//                                         "grabbed" or "failed: X error N"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/handle.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

int last_error = 0;

int record_error(Display*, XErrorEvent* error) noexcept {
    last_error = error->error_code;
    return 0;
}

int grab(Display* display, const char* keycode, const char* modifiers) {
    XSetErrorHandler(record_error);
    XGrabKey(display, std::atoi(keycode),
             static_cast<unsigned>(std::strtoul(modifiers, nullptr, 0)), DefaultRootWindow(display),
             False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (last_error != 0) {
        std::printf("failed: X error %d\n", last_error);
        return 1;
    }
    std::printf("grabbed\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int send_keys(Display* display, int count, char** events) {
    int ignored = 0;
    if (XTestQueryExtension(display, &ignored, &ignored, &ignored, &ignored) == False) {
        std::fprintf(stderr, "x11_keys: the display has no XTest\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::string_view event = events[i];
        if (event.size() < 2 || (event[0] != '+' && event[0] != '-')) {
            std::fprintf(stderr, "x11_keys: not a key event: %s\n", events[i]);
            return 2;
        }
        auto keycode = static_cast<unsigned>(std::atoi(events[i] + 1));
        XTestFakeKeyEvent(display, keycode, event[0] == '+' ? True : False, CurrentTime);
    }
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: x11_keys (+KEYCODE|-KEYCODE)... | grab KEYCODE MODIFIER_MASK\n");
        return 2;
    }
    velmora::Handle<Display, XCloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "x11_keys: cannot open the display\n");
        return 1;
    }
    if (std::string_view(argv[1]) == "grab") {
        if (argc != 4) {
            std::fprintf(stderr, "usage: x11_keys grab KEYCODE MODIFIER_MASK\n");
            return 2;
        }
        return grab(display.get(), argv[2], argv[3]);
    }
    return send_keys(display.get(), argc - 1, argv + 1);
}
