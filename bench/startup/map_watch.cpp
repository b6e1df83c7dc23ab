// Reports every top-level client window of the X display when it is mapped,
// as "<CLOCK_MONOTONIC seconds> <window id> <_NET_WM_PID>", after printing
// "ready" once it listens. The start-up benchmark reads it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

namespace velmora {
namespace {

// Windows come and go while they are looked at; their errors mean nothing here.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<unsigned long> window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    if (type != XA_CARDINAL || format != 32 || count != 1) {
        return std::nullopt;
    }
    return *reinterpret_cast<unsigned long*>(data);
}

void report(Display* display, Window window, Atom pid_atom, double when) {
    // Frames of the window manager carry no pid; client windows do.
    if (auto pid = window_pid(display, window, pid_atom)) {
        std::printf("%.6f 0x%lx %lu\n", when, window, *pid);
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace velmora

int main() {
    using namespace velmora;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "map_watch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(display);
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        double when = monotonic_seconds();
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            Window window = event.xcreatewindow.window;
            // A window stays the client's after the window manager reparents it.
            XSelectInput(display, window, StructureNotifyMask);
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state != IsUnmapped) {
                report(display, window, pid_atom, when);
            }
        } else if (event.type == MapNotify && event.xmap.event == event.xmap.window) {
            report(display, event.xmap.window, pid_atom, when);
        }
    }
}
