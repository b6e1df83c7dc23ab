#include "core/window/tray.hpp"

#include "core/dictation/dictation.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"

namespace velmora::tray {

void register_default_hotkey(shell::App& app) {
    auto shortcuts = shell::service_of<shell::Shortcuts>(app);
    auto registered =
        shortcuts ? shortcuts->register_shortcut(default_shortcut)
                  : shell::Result(tl::unexpected(std::string("no global-shortcut service")));
    if (!registered) {
        log_line(LogArea::dictation, "default shortcut unavailable: " + registered.error());
        return;
    }
    if (auto ui = shell::state_of<dictation::DictationUi>(app)) {
        ui->set_hotkey(std::string(default_shortcut));
    }
    log_line(LogArea::dictation, std::string("registered default shortcut ") + default_shortcut);
}

shell::Result build_tray(shell::App& app, std::span<const std::uint8_t> icon_png) {
    auto service = shell::service_of<shell::Tray>(app);
    if (!service) {
        return tl::unexpected(std::string("no tray service"));
    }
    dictation::Labels labels;
    auto dictate = service->make_item("dictate", labels.tray_start);
    if (!dictate) {
        return tl::unexpected(dictate.error());
    }
    auto open = service->make_item("open", "Open Velmora");
    if (!open) {
        return tl::unexpected(open.error());
    }
    auto quit = service->make_item("quit", "Quit");
    if (!quit) {
        return tl::unexpected(quit.error());
    }
    if (auto ui = shell::state_of<dictation::DictationUi>(app)) {
        ui->set_tray_item(*dictate);
    }
    shell::TraySpec spec;
    spec.id = id;
    spec.tooltip = tooltip;
    spec.menu = {*dictate, *open, shell::MenuSeparator{}, *quit};
    spec.icon_png = icon_png;
    // Hosts show it as drawn: the icon carries its own contrast, so nothing may tint it.
    spec.icon_is_template = false;
    spec.menu_handler = [&app](std::string_view item_id) { tray_menu_handler(app, item_id); };
    if (auto built = service->build(std::move(spec)); !built) {
        return tl::unexpected(built.error());
    }
    return {};
}

void tray_menu_handler(shell::App& app, std::string_view item_id) {
    if (item_id == "dictate") {
        dictation::on_tray_toggle(app);
    } else if (item_id == "open") {
        dictation::show_main_window(app);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

}  // namespace velmora::tray
