// Shortcut presses for the dictation benchmark, each timed as it leaves for
// the X server:
//
//   dictation_key_clock COUNT GAP_MS KEYCODE [MODIFIER_KEYCODE...]
//
// holds the modifiers, then COUNT times presses KEYCODE, waits GAP_MS, releases
// it and waits GAP_MS again; lets the modifiers go at the end. The gaps keep
// one press from queueing behind the last. Prints a line for each press: the
// wall clock (CLOCK_REALTIME, seconds with nanoseconds) just before the press
// was sent, and once the server had processed it (after XFlush and XSync).

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/handle.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

void pause_ms(long ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

void key(Display* display, unsigned keycode, bool down) {
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    XFlush(display);
    XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: dictation_key_clock COUNT GAP_MS KEYCODE [MODIFIER_KEYCODE...]\n");
        return 2;
    }
    long count = std::atol(argv[1]);
    long gap_ms = std::atol(argv[2]);
    auto keycode = static_cast<unsigned>(std::atoi(argv[3]));
    std::vector<unsigned> modifiers;
    for (int i = 4; i < argc; ++i) {
        modifiers.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    }
    velmora::Handle<Display, XCloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "dictation_key_clock: cannot open the display\n");
        return 1;
    }
    int ignored = 0;
    if (XTestQueryExtension(display.get(), &ignored, &ignored, &ignored, &ignored) == False) {
        std::fprintf(stderr, "dictation_key_clock: the display has no XTest\n");
        return 1;
    }
    for (unsigned modifier : modifiers) {
        key(display.get(), modifier, true);
    }
    pause_ms(gap_ms);
    std::vector<std::pair<timespec, timespec>> sent(static_cast<std::size_t>(count));
    for (auto& [before, after] : sent) {
        clock_gettime(CLOCK_REALTIME, &before);
        key(display.get(), keycode, true);
        clock_gettime(CLOCK_REALTIME, &after);
        pause_ms(gap_ms);
        key(display.get(), keycode, false);
        pause_ms(gap_ms);
    }
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        key(display.get(), *it, false);
    }
    // Printed at the end: writing while timing would add to the gaps.
    for (const auto& [before, after] : sent) {
        std::printf("%lld.%09ld %lld.%09ld\n", static_cast<long long>(before.tv_sec),
                    before.tv_nsec, static_cast<long long>(after.tv_sec), after.tv_nsec);
    }
    return 0;
}
