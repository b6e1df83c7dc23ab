#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shell/shortcut_text.hpp"
#include "shell/shortcuts.hpp"

namespace velmora::testing {

// Registers by text, with failures chosen by the test; `press` and `release` play
// the keys of a registered shortcut.
class FakeShortcuts final : public shell::Shortcuts {
  public:
    // The real notation, so the program's own rules are tested on what users write.
    tl::expected<shell::Shortcut, std::string> parse(std::string_view text) const override {
        return shell::parse_shortcut(text);
    }

    shell::Result register_shortcut(std::string_view text) override {
        calls.push_back("register " + std::string(text));
        if (on_register) {
            // Runs before the refusal check, so a test can change fields mid-call, even for a
            // refused text.
            on_register();
        }
        if (refused.contains(std::string(text))) {
            return tl::unexpected(std::string("the combination is held by another program"));
        }
        // A set, so registering the same text twice keeps one entry and succeeds both times.
        registered.insert(std::string(text));
        return {};
    }

    shell::Result unregister_shortcut(std::string_view text) override {
        calls.push_back("unregister " + std::string(text));
        if (release_error) {
            return tl::unexpected(*release_error);
        }
        // Erasing a text that was never registered still succeeds.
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
    std::function<void()> on_register;
    std::function<void(const shell::Shortcut&, shell::KeyState)> handler;

  private:
    void play(std::string_view text, shell::KeyState state) const {
        if (handler && registered.contains(std::string(text))) {
            handler(*parse(text), state);
        }
    }
};

}  // namespace velmora::testing
