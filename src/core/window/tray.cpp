/*
 * Registers the default dictation shortcut and builds the tray icon, whose menu toggles dictation,
 * shows the main window or quits. build_tray makes all three items before anything else and
 * returns the first failure, then hands the dictate item to the dictation UI before the tray
 * itself is built. Menu clicks come back through tray_menu_handler by item id.
 */
#include "core/window/tray.hpp"

#include "core/dictation/dictation.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"

namespace velmora::tray {

void register_default_shortcut(dictation::Context& dictation) {
    // On failure the UI is never told of the shortcut, so it names no shortcut that was not
    // registered.
    auto registered = dictation.shortcuts.register_shortcut(default_shortcut);
    if (!registered) {
        log_line(LogArea::dictation, "default shortcut unavailable: " + registered.error());
        return;
    }
    dictation.ui.set_shortcut(std::string(default_shortcut));
    log_line(LogArea::dictation, std::string("registered default shortcut ") + default_shortcut);
}

shell::Result build_tray(Context& context, std::span<const std::uint8_t> icon_png) {
    // A default Labels supplies the starting text of the dictate item.
    dictation::Labels labels;
    auto dictate = context.tray.make_item("dictate", labels.tray_start);
    if (!dictate) {
        return tl::unexpected(dictate.error());
    }
    auto open = context.tray.make_item("open", "Open Velmora");
    if (!open) {
        return tl::unexpected(open.error());
    }
    auto quit = context.tray.make_item("quit", "Quit");
    if (!quit) {
        return tl::unexpected(quit.error());
    }
    context.dictation.ui.set_tray_item(*dictate);
    shell::TraySpec spec;
    spec.id = id;
    spec.tooltip = tooltip;
    spec.menu = {*dictate, *open, shell::MenuSeparator{}, *quit};
    spec.icon_png = icon_png;
    // Hosts show it as drawn: the icon carries its own contrast, so nothing may tint it.
    spec.icon_is_template = false;
    // The handler keeps a reference to the context, which must outlive the tray.
    spec.menu_handler = [&context](std::string_view item_id) {
        tray_menu_handler(context, item_id);
    };
    if (auto built = context.tray.build(std::move(spec)); !built) {
        return tl::unexpected(built.error());
    }
    return {};
}

// Ids other than these three are ignored.
void tray_menu_handler(Context& context, std::string_view item_id) {
    if (item_id == "dictate") {
        dictation::on_tray_toggle(context.dictation);
    } else if (item_id == "open") {
        dictation::show_main_window(context.dictation.windows);
    } else if (item_id == "quit") {
        context.lifecycle.exit(0);
    }
}

}  // namespace velmora::tray
