#pragma once

#include <set>
#include <string>
#include <vector>

#include "shell/shortcuts.hpp"

namespace velmora::testing {

// Registers by text, with failures chosen by the test; `press` and `release` play
// the keys of a registered shortcut.
class FakeShortcuts final : public shell::Shortcuts {
  public:
    tl::expected<shell::Shortcut, std::string> parse(std::string_view text) const override {
        shell::Shortcut shortcut;
        std::size_t start = 0;
        for (;;) {
            auto plus = text.find('+', start);
            auto token = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
            if (plus == std::string_view::npos) {
                if (token.empty()) {
                    return tl::unexpected(std::string("no key"));
                }
                shortcut.key = std::string(token);
                return shortcut;
            }
            if (token == "Control" || token == "CommandOrControl") {
                shortcut.modifiers.control = true;
            } else if (token == "Alt") {
                shortcut.modifiers.alt = true;
            } else if (token == "Shift") {
                shortcut.modifiers.shift = true;
            } else if (token == "Command") {
                shortcut.modifiers.command = true;
            } else {
                return tl::unexpected("unknown modifier " + std::string(token));
            }
            start = plus + 1;
        }
    }

    shell::Result register_shortcut(std::string_view text) override {
        calls.push_back("register " + std::string(text));
        if (refused.contains(std::string(text))) {
            return tl::unexpected(std::string("the combination is held by another program"));
        }
        registered.insert(std::string(text));
        return {};
    }

    shell::Result unregister_shortcut(std::string_view text) override {
        calls.push_back("unregister " + std::string(text));
        if (release_error) {
            return tl::unexpected(*release_error);
        }
        registered.erase(std::string(text));
        return {};
    }

    void set_handler(std::function<void(const shell::Shortcut&, shell::KeyState)> on_key) override {
        handler = std::move(on_key);
    }

    void press(std::string_view text) const { play(text, shell::KeyState::pressed); }
    void release(std::string_view text) const { play(text, shell::KeyState::released); }

    std::set<std::string> registered;
    std::set<std::string> refused;
    std::optional<std::string> release_error;
    std::vector<std::string> calls;
    std::function<void(const shell::Shortcut&, shell::KeyState)> handler;

  private:
    void play(std::string_view text, shell::KeyState state) const {
        if (handler && registered.contains(std::string(text))) {
            handler(*parse(text), state);
        }
    }
};

}  // namespace velmora::testing
