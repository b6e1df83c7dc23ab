/*
 * An in-memory clipboard for tests. open gives a Session that shares the public State, so a test
 * sets errors and reads contents and steps there. Every step is logged under the state's mutex
 * before its error is checked, so failed steps still appear in `steps`. Writing stores the text
 * and marks it concealed; restoring puts back the given contents and clears that mark.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/clipboard.hpp"

namespace velmora::testing {

// A clipboard in memory that records every step; each step can be made to fail.
class FakeClipboard final : public shell::Clipboard {
  public:
    struct State {
        std::mutex mutex;
        shell::ClipboardContents contents;
        bool concealed = false;
        std::vector<std::string> steps;
        std::optional<std::string> open_error;
        std::optional<std::string> save_error;
        std::optional<std::string> write_error;
        std::optional<std::string> restore_error;
    };

    tl::expected<std::unique_ptr<shell::ClipboardSession>, std::string> open() override {
        std::lock_guard lock(state->mutex);
        state->steps.emplace_back("open");
        if (state->open_error) {
            return tl::unexpected(*state->open_error);
        }
        return std::make_unique<Session>(state);
    }

    // Builds contents with one UTF8_STRING entry holding the value's bytes, e.g. "ab" becomes the
    // bytes 97 and 98.
    static shell::ClipboardContents text(const std::string& value) {
        return {{{"UTF8_STRING", std::vector<std::uint8_t>(value.begin(), value.end())}}, {}};
    }

    // Shared by every session, which keep it alive even after the clipboard is gone.
    std::shared_ptr<State> state = std::make_shared<State>();

  private:
    class Session final : public shell::ClipboardSession {
      public:
        explicit Session(std::shared_ptr<State> shared) : state_(std::move(shared)) {}

        // Returns a copy of the current contents, which a later restore can put back.
        tl::expected<shell::ClipboardContents, std::string> save() override {
            std::lock_guard lock(state_->mutex);
            state_->steps.emplace_back("save");
            if (state_->save_error) {
                return tl::unexpected(*state_->save_error);
            }
            return state_->contents;
        }

        shell::Result write_concealed_text(const std::string& value) override {
            std::lock_guard lock(state_->mutex);
            state_->steps.push_back("write " + value);
            if (state_->write_error) {
                return tl::unexpected(*state_->write_error);
            }
            state_->contents = text(value);
            state_->concealed = true;
            return {};
        }

        shell::Result restore(shell::ClipboardContents saved) override {
            std::lock_guard lock(state_->mutex);
            // Empty saved contents, as from an empty clipboard, log "clear" instead of "restore"
            // but are stored the same way.
            state_->steps.emplace_back(saved.empty() ? "clear" : "restore");
            if (state_->restore_error) {
                return tl::unexpected(*state_->restore_error);
            }
            state_->contents = std::move(saved);
            state_->concealed = false;
            return {};
        }

      private:
        std::shared_ptr<State> state_;
    };
};

}  // namespace velmora::testing
