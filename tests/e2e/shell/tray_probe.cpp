// Builds the program's tray through the shell's tray service, for the
// end-to-end tests to read and click over D-Bus.
//
//   tray_probe [--unreadable-icon]
//
// The tray "main-tray" has the tooltip "Velmora", no title, the program's icon
// and the menu "Start dictation" (dictate), "Open Velmora" (open), a separator
// and "Quit" (quit). Prints "chose ID" for each menu event; "quit" also ends
// the probe with status 0. SIGUSR1 shows the microphone as on (dictate reads
// "Stop dictation", tooltip "Velmora: microphone on", title "●") and prints
// "microphone on"; SIGUSR2 undoes it and prints "microphone off". SIGHUP
// clears the tooltip and prints "tooltip cleared". Once built it
// prints "refused NAME: ERROR" for each misuse the service must refuse, then
// "built". --unreadable-icon passes bytes that are no PNG, so start-up fails.

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/window/tray_icon.hpp"
#include "linux/gtk.application.hpp"
#include "shell/tray.hpp"

namespace velmora {
namespace {

constexpr std::string_view tray_id = "main-tray";

struct Probe {
    bool unreadable_icon = false;
    shell::App* app = nullptr;
    std::shared_ptr<shell::MenuItem> dictate;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class ForeignItem final : public shell::MenuItem {
  public:
    std::string id() const override { return "foreign"; }
    shell::Result set_text(std::string) override { return {}; }
};

// Changes the tray as the microphone indicator does, through find() as it does.
void show_microphone(Probe& probe, bool on) {
    auto icon = shell::service_of<shell::Tray>(*probe.app)->find(tray_id);
    if (!icon) {
        say("no tray icon found");
        return;
    }
    auto results = {
        probe.dictate->set_text(on ? "Stop dictation" : "Start dictation"),
        icon->set_tooltip(on ? "Velmora: microphone on" : "Velmora"),
        icon->set_title(on ? std::optional<std::string>("\u25CF") : std::nullopt),
    };
    for (const auto& result : results) {
        if (!result) {
            say("change failed: " + result.error());
        }
    }
    say(on ? "microphone on" : "microphone off");
}

gboolean on_microphone_on(gpointer data) {
    show_microphone(*static_cast<Probe*>(data), true);
    return G_SOURCE_CONTINUE;
}

gboolean on_microphone_off(gpointer data) {
    show_microphone(*static_cast<Probe*>(data), false);
    return G_SOURCE_CONTINUE;
}

gboolean on_clear_tooltip(gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    auto icon = shell::service_of<shell::Tray>(*probe.app)->find(tray_id);
    if (auto cleared = icon->set_tooltip(std::nullopt); !cleared) {
        say("change failed: " + cleared.error());
    }
    say("tooltip cleared");
    return G_SOURCE_CONTINUE;
}

std::vector<std::uint8_t> not_a_png() {
    std::string text = "\x89PNG\r\n\x1a\n but nothing an image is made of";
    return {text.begin(), text.end()};
}

// Each misuse must fail without building anything.
void try_misuses(shell::Tray& tray, const std::shared_ptr<shell::MenuItem>& dictate) {
    auto spare = tray.make_item("spare", "Spare");
    auto spec_with = [](std::string id, std::vector<shell::MenuEntry> menu) {
        shell::TraySpec spec;
        spec.id = std::move(id);
        spec.menu = std::move(menu);
        spec.icon_png = tray_icon::png;
        return spec;
    };
    struct Misuse {
        std::string name;
        shell::TraySpec spec;
    };
    std::vector<Misuse> misuses;
    misuses.push_back({"same id", spec_with(std::string(tray_id), {})});
    misuses.push_back({"no id", spec_with("", {})});
    misuses.push_back({"item in another menu", spec_with("second-tray", {dictate})});
    if (spare) {
        misuses.push_back({"item twice", spec_with("second-tray", {*spare, *spare})});
    }
    misuses.push_back(
        {"item of another tray", spec_with("second-tray", {std::make_shared<ForeignItem>()})});
    for (auto& misuse : misuses) {
        auto built = tray.build(std::move(misuse.spec));
        say("refused " + misuse.name + ": " + (built ? std::string("NOT REFUSED") : built.error()));
    }
    if (tray.find("second-tray")) {
        say("refused builds left an icon behind");
    }
    // From another thread, each call must refuse rather than touch GTK.
    auto elsewhere = std::async(std::launch::async, [&] {
        auto icon = tray.find(tray_id);
        return std::vector<shell::Result>{dictate->set_text("elsewhere"),
                                          icon->set_tooltip("elsewhere"),
                                          icon->set_title("elsewhere")};
    });
    for (const auto& result : elsewhere.get()) {
        say("refused off the main thread: " +
            (result ? std::string("NOT REFUSED") : result.error()));
    }
}

shell::Result build_tray(shell::App& app, Probe& probe) {
    probe.app = &app;
    auto tray = shell::service_of<shell::Tray>(app);
    if (!tray) {
        return tl::unexpected(std::string("no tray service"));
    }
    auto dictate = tray->make_item("dictate", "Start dictation");
    auto open = tray->make_item("open", "Open Velmora");
    auto quit = tray->make_item("quit", "Quit");
    for (const auto* made : {&dictate, &open, &quit}) {
        if (!*made) {
            return tl::unexpected(made->error());
        }
    }
    probe.dictate = *dictate;

    static const auto unreadable = not_a_png();
    shell::TraySpec spec;
    spec.id = std::string(tray_id);
    spec.tooltip = "Velmora";
    spec.menu = {*dictate, *open, shell::MenuSeparator{}, *quit};
    spec.icon_png =
        probe.unreadable_icon ? std::span<const std::uint8_t>(unreadable) : tray_icon::png;
    spec.menu_handler = [&app](std::string_view item_id) {
        say("chose " + std::string(item_id));
        if (item_id == "quit") {
            app.exit(0);
        }
    };
    auto icon = tray->build(std::move(spec));
    if (!icon) {
        return tl::unexpected(icon.error());
    }
    if (tray->find(tray_id) != *icon) {
        return tl::unexpected(std::string("find does not give the built icon"));
    }
    try_misuses(*tray, probe.dictate);
    g_unix_signal_add(SIGUSR1, on_microphone_on, &probe);
    g_unix_signal_add(SIGUSR2, on_microphone_off, &probe);
    g_unix_signal_add(SIGHUP, on_clear_tooltip, &probe);
    say("built");
    return {};
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    auto probe = std::make_shared<Probe>();
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--unreadable-icon") {
            probe->unreadable_icon = true;
        } else {
            std::fprintf(stderr, "usage: tray_probe [--unreadable-icon]\n");
            return 2;
        }
    }
    shell::AppSpec spec;
    spec.application_id = "velmora.desktop.TrayProbe";
    spec.setup = [probe](shell::App& app) { return build_tray(app, *probe); };
    // The probe's own arguments are not for GApplication.
    auto application = linux_shell::build_application(std::move(spec), 1, argv);
    if (!application) {
        std::fprintf(stderr, "tray_probe: %s\n", application.error().c_str());
        return 1;
    }
    return (*application)->run();
}
