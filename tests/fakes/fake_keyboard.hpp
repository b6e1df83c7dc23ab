#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/keyboard.hpp"

namespace velmora::testing {

// Records the key events sent; any one of them can be made to fail by its text.
class FakeKeyboard final : public shell::Keyboard {
  public:
    struct State {
        std::mutex mutex;
        std::vector<std::string> events;
        // "press control", "click v", "release control" -> the error to answer.
        std::vector<std::pair<std::string, std::string>> failures;
        std::optional<std::string> open_error;
        bool trusted = true;
    };

    bool is_trusted() override {
        std::lock_guard lock(state->mutex);
        state->events.emplace_back("trust check");
        return state->trusted;
    }

    tl::expected<std::unique_ptr<shell::KeySender>, std::string> open() override {
        std::lock_guard lock(state->mutex);
        if (state->open_error) {
            return tl::unexpected(*state->open_error);
        }
        state->events.emplace_back("open");
        // The sender shares the state rather than referring to the keyboard, so it stays valid
        // however long the code under test keeps it.
        return std::make_unique<Sender>(state);
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(state->mutex);
        return state->events;
    }

    std::shared_ptr<State> state = std::make_shared<State>();

  private:
    class Sender final : public shell::KeySender {
      public:
        explicit Sender(std::shared_ptr<State> shared) : state_(std::move(shared)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() override {
            std::lock_guard lock(state_->mutex);
            state_->events.emplace_back("close");
        }
        shell::Result press(shell::Key key) override { return send("press", key); }
        shell::Result click(shell::Key key) override { return send("click", key); }
        shell::Result release(shell::Key key) override { return send("release", key); }

      private:
        shell::Result send(const std::string& action, shell::Key key) {
            // Any key other than control is written as "v": pressing control gives "press
            // control", and clicking any other key gives "click v".
            auto event = action + (key == shell::Key::control ? " control" : " v");
            std::lock_guard lock(state_->mutex);
            state_->events.push_back(event);
            // The first matching entry wins, so an event listed twice fails with its first error.
            for (const auto& [failing, error] : state_->failures) {
                if (failing == event) {
                    return tl::unexpected(error);
                }
            }
            return {};
        }

        std::shared_ptr<State> state_;
    };
};

}  // namespace velmora::testing
