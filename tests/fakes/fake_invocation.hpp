/*
 * Builds invocations for tests of command handlers. make_call pairs a command and payload with a
 * FakeCallSource and a RecordingResponder. The FakeCallSource reports a fixed webview label and
 * URL, and turns an object with a "channel" key into a RecordingChannel that accepts and discards
 * all data. The RecordingResponder counts every answer but keeps only the first, so a test can
 * wait for it.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/invocation.hpp"

namespace velmora::testing {

class RecordingChannel final : public shell::Channel {
  public:
    bool send_bytes(std::span<const std::uint8_t>) override { return true; }
    bool send_json(const shell::Json&) override { return true; }
};

class FakeCallSource final : public shell::CallSource {
  public:
    FakeCallSource(std::string label, std::optional<std::string> url)
        : label_(std::move(label)), url_(std::move(url)) {}
    std::string label() const override { return label_; }
    std::optional<std::string> current_url() const override { return url_; }
    // Channel values are {"channel": <anything>} here.
    std::shared_ptr<shell::Channel> channel(const shell::Json& value) const override {
        if (value.is_object() && value.contains("channel")) {
            return std::make_shared<RecordingChannel>();
        }
        return nullptr;
    }

  private:
    std::string label_;
    std::optional<std::string> url_;
};

// Keeps the first answer and lets a test wait for it.
class RecordingResponder final : public shell::Responder {
  public:
    struct Answer {
        bool ok;
        shell::Json value;
    };

    void resolve(shell::OrderedJson value) override {
        // A resolved value is converted to plain Json, so resolved and rejected answers are
        // compared the same way.
        answer({true, shell::Json(std::move(value))});
    }
    void reject(shell::Json error) override { answer({false, std::move(error)}); }

    std::optional<Answer> wait() {
        std::unique_lock lock(mutex_);
        // The wait gives up after ten seconds. The result is then empty, so a test can fail
        // instead of hanging.
        answered_.wait_for(lock, std::chrono::seconds(10), [this] { return answer_.has_value(); });
        return answer_;
    }

    std::optional<Answer> current() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

    int answers() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    void answer(Answer value) {
        std::lock_guard lock(mutex_);
        // Every call is counted, so answers() above 1 shows a handler answered twice, while the
        // stored answer stays the first one.
        ++count_;
        if (!answer_) {
            answer_ = std::move(value);
        }
        answered_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Answer> answer_;
    int count_ = 0;
};

inline shell::Invocation make_call(std::string command, shell::Json payload,
                                   std::string label = "main",
                                   std::optional<std::string> url = std::nullopt,
                                   std::shared_ptr<RecordingResponder> responder = nullptr) {
    // A responder passed in is used so the test can watch it; otherwise a fresh one is made and
    // reached only through the invocation.
    return {std::move(command), std::move(payload), std::nullopt,
            std::make_shared<FakeCallSource>(std::move(label), std::move(url)),
            responder ? responder : std::make_shared<RecordingResponder>()};
}

}  // namespace velmora::testing
