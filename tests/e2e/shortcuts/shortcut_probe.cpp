// The application shell with its real global-shortcut service and nothing
// else, for the end-to-end tests of that service.
//
//   shortcut_probe COMMAND_FIFO [SHORTCUT...]
//
// Registers the shortcuts given, then carries out the commands written to the
// FIFO, one a line:
//   register TEXT | unregister TEXT   answered "registered TEXT" / "unregistered
//                                     TEXT", or "refused TEXT: ERROR"
//   reenter TEXT                      the next handler call tries to register and
//                                     release TEXT from inside the handler
//   swap                              the next handler call installs a second
//                                     handler from inside the handler
//   nest                              the next handler call runs a nested main
//                                     loop until the handler is called again
//   raw KEYCODE                       "raw KEYCODE presses N releases M state S":
//                                     the X events of that key code that reached
//                                     the program, repeats included, since the
//                                     last such query, and the state of the last
//                                     press
// Each handler call prints "pressed SHORTCUT" or "released SHORTCUT" (the
// second handler: "second pressed ..."). Standard output, one line each.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "linux/gtk.application.hpp"
#include "shell/shortcut_text.hpp"

// clang-format off
#include <gdk/gdkx.h>
// clang-format on

namespace velmora {
namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct KeyCount {
    unsigned presses = 0;
    unsigned releases = 0;
    unsigned last_state = 0;
};

struct Probe {
    std::vector<std::string> initial;
    std::string fifo;
    std::shared_ptr<shell::Shortcuts> shortcuts;
    std::optional<std::string> reenter;
    bool swap = false;
    bool nest = false;
    GMainLoop* nested = nullptr;
    std::string pending_input;
    std::map<unsigned, KeyCount> raw;
};

void report_result(const shell::Result& result, std::string_view done, const std::string& text) {
    if (result) {
        say(std::string(done) + " " + text);
    } else {
        say("refused " + text + ": " + result.error());
    }
}

void on_key(Probe& probe, const shell::Shortcut& shortcut, shell::KeyState state,
            std::string_view prefix) {
    say(std::string(prefix) + (state == shell::KeyState::pressed ? "pressed " : "released ") +
        shell::shortcut_text(shortcut));
    if (probe.nested != nullptr) {
        g_main_loop_quit(probe.nested);
    }
    if (auto text = std::exchange(probe.reenter, std::nullopt)) {
        auto registered = probe.shortcuts->register_shortcut(*text);
        say("inside: register " + *text + ": " + (registered ? "done" : registered.error()));
        auto released = probe.shortcuts->unregister_shortcut(*text);
        say("inside: unregister " + *text + ": " + (released ? "done" : released.error()));
    }
    if (std::exchange(probe.swap, false)) {
        probe.shortcuts->set_handler([&probe](const shell::Shortcut& s, shell::KeyState k) {
            on_key(probe, s, k, "second ");
        });
        say("swapped handler");
    }
    if (std::exchange(probe.nest, false)) {
        probe.nested = g_main_loop_new(nullptr, FALSE);
        say("nested loop running");
        g_main_loop_run(probe.nested);
        g_main_loop_unref(std::exchange(probe.nested, nullptr));
        say("nested loop ended");
    }
}

void run_command(Probe& probe, std::string_view line) {
    auto space = line.find(' ');
    auto verb = line.substr(0, space);
    std::string argument(space == std::string_view::npos ? "" : line.substr(space + 1));
    if (verb == "register") {
        report_result(probe.shortcuts->register_shortcut(argument), "registered", argument);
    } else if (verb == "unregister") {
        report_result(probe.shortcuts->unregister_shortcut(argument), "unregistered", argument);
    } else if (verb == "reenter") {
        probe.reenter = argument;
        say("will reenter " + argument);
    } else if (verb == "swap") {
        probe.swap = true;
        say("will swap");
    } else if (verb == "nest") {
        probe.nest = true;
        say("will nest");
    } else if (verb == "raw") {
        auto keycode = static_cast<unsigned>(std::stoul(argument));
        auto count = std::exchange(probe.raw[keycode], KeyCount{});
        say("raw " + argument + " presses " + std::to_string(count.presses) + " releases " +
            std::to_string(count.releases) + " state " + std::to_string(count.last_state));
    } else {
        say("unknown command " + std::string(line));
    }
}

void read_commands(Probe& probe, int fd) {
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        probe.pending_input.append(buffer, static_cast<std::size_t>(got));
    }
    for (auto end = probe.pending_input.find('\n'); end != std::string::npos;
         end = probe.pending_input.find('\n')) {
        std::string line = probe.pending_input.substr(0, end);
        probe.pending_input.erase(0, end + 1);
        run_command(probe, line);
    }
}

gboolean on_fifo(gint fd, GIOCondition, gpointer data) noexcept {
    linux_shell::guard_callback("probe command",
                                [&] { read_commands(*static_cast<Probe*>(data), fd); });
    return G_SOURCE_CONTINUE;
}

// Sees every X event before GDK's window filters, the service's among them.
GdkFilterReturn count_raw_keys(GdkXEvent* xevent, GdkEvent*, gpointer data) noexcept {
    auto& probe = *static_cast<Probe*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == KeyPress) {
        auto& count = probe.raw[event->xkey.keycode];
        ++count.presses;
        count.last_state = event->xkey.state;
    } else if (event->type == KeyRelease) {
        ++probe.raw[event->xkey.keycode].releases;
    }
    return GDK_FILTER_CONTINUE;
}

shell::Result start(shell::App& app, Probe& probe) {
    probe.shortcuts = shell::service_of<shell::Shortcuts>(app);
    if (!probe.shortcuts) {
        return tl::unexpected(std::string("the application has no shortcut service"));
    }
    probe.shortcuts->set_handler([&probe](const shell::Shortcut& shortcut, shell::KeyState state) {
        on_key(probe, shortcut, state, "");
    });
    gdk_window_add_filter(nullptr, count_raw_keys, &probe);
    for (const auto& text : probe.initial) {
        report_result(probe.shortcuts->register_shortcut(text), "registered", text);
    }
    // Read and write: the FIFO never reads as ended between two writers.
    int fd = open(probe.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return tl::unexpected("cannot open " + probe.fifo);
    }
    g_unix_fd_add(fd, G_IO_IN, on_fifo, &probe);
    say("ready");
    return {};
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc < 2) {
        std::fprintf(stderr, "usage: shortcut_probe COMMAND_FIFO [SHORTCUT...]\n");
        return 2;
    }
    auto probe = std::make_shared<Probe>();
    probe->fifo = argv[1];
    probe->initial.assign(argv + 2, argv + argc);

    shell::AppSpec spec;
    // Several probes run at once, as separate applications.
    spec.application_id = "velmora.desktop.ShortcutProbe.p" + std::to_string(getpid());
    spec.setup = [probe](shell::App& app) { return start(app, *probe); };
    auto application = linux_shell::build_application(std::move(spec), 1, argv);
    if (!application) {
        std::fprintf(stderr, "shortcut_probe: %s\n", application.error().c_str());
        return 1;
    }
    return (*application)->run();
}
