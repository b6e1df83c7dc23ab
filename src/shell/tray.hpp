#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "shell/result.hpp"

namespace velmora::shell {

// A menu item shared by the menu and whoever retitles it.
class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual std::string id() const = 0;
    // Main thread only.
    virtual Result set_text(std::string text) = 0;
};

struct MenuSeparator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, MenuSeparator>;

// Main thread only.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // Shown on hover; none clears it.
    virtual Result set_tooltip(std::optional<std::string> text) = 0;
    // Shown beside the icon; none clears it.
    virtual Result set_title(std::optional<std::string> text) = 0;
};

struct TraySpec {
    std::string id;
    std::optional<std::string> tooltip;
    std::vector<MenuEntry> menu;
    // PNG bytes; an unreadable image fails the build.
    std::span<const std::uint8_t> icon_png;
    // A monochrome image the host may tint to suit its panel.
    bool icon_is_template = false;
    // Called on the main thread with the chosen item's id.
    std::function<void(std::string_view item_id)> menu_handler;
};

// Main thread only.
class Tray {
  public:
    virtual ~Tray() = default;
    virtual tl::expected<std::shared_ptr<MenuItem>, std::string> make_item(std::string id,
                                                                           std::string text) = 0;
    // The icon stays until the program ends, found again by its id.
    virtual tl::expected<std::shared_ptr<TrayIcon>, std::string> build(TraySpec spec) = 0;
    virtual std::shared_ptr<TrayIcon> find(std::string_view id) const = 0;
};

}  // namespace velmora::shell
