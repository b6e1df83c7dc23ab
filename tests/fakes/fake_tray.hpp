#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.hpp"

namespace velmora::testing {

class FakeMenuItem final : public shell::MenuItem {
  public:
    FakeMenuItem(std::string item_id, std::string item_text)
        : text(std::move(item_text)), id_(std::move(item_id)) {}
    std::string id() const override { return id_; }
    shell::Result set_text(std::string new_text) override {
        // When fail is set, the text is left as it was.
        if (fail) {
            return tl::unexpected(std::string("menu item is gone"));
        }
        text = std::move(new_text);
        return {};
    }

    std::string text;
    bool fail = false;

  private:
    std::string id_;
};

class FakeTrayIcon final : public shell::TrayIcon {
  public:
    shell::Result set_tooltip(std::optional<std::string> text) override {
        tooltip = std::move(text);
        return {};
    }
    shell::Result set_title(std::optional<std::string> text) override {
        title = std::move(text);
        return {};
    }

    std::optional<std::string> tooltip;
    std::optional<std::string> title;
};

// Keeps what was built; `choose` plays a click on a menu item.
class FakeTray final : public shell::Tray {
  public:
    tl::expected<std::shared_ptr<shell::MenuItem>, std::string> make_item(
        std::string id, std::string text) override {
        auto item = std::make_shared<FakeMenuItem>(std::move(id), std::move(text));
        items.push_back(item);
        return item;
    }

    tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> build(
        shell::TraySpec tray_spec) override {
        if (build_error) {
            return tl::unexpected(*build_error);
        }
        auto icon = std::make_shared<FakeTrayIcon>();
        // Only the tooltip is copied from the spec; the title starts empty.
        icon->tooltip = tray_spec.tooltip;
        icons[tray_spec.id] = icon;
        // The spec is moved in after its id and tooltip are read. A failed build leaves the
        // previous spec in place.
        spec = std::move(tray_spec);
        return icon;
    }

    std::shared_ptr<shell::TrayIcon> find(std::string_view id) const override {
        auto found = icons.find(std::string(id));
        return found == icons.end() ? nullptr : found->second;
    }

    void choose(std::string_view item_id) const {
        // Does nothing before a successful build or when the spec has no menu handler. item_id
        // need not name an item made by make_item.
        if (spec && spec->menu_handler) {
            spec->menu_handler(item_id);
        }
    }

    std::vector<std::shared_ptr<FakeMenuItem>> items;
    std::map<std::string, std::shared_ptr<FakeTrayIcon>> icons;
    std::optional<shell::TraySpec> spec;
    std::optional<std::string> build_error;
};

}  // namespace velmora::testing
