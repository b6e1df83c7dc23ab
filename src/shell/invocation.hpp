#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace velmora::shell {

using Json = nlohmann::json;
// What a page is answered: objects keep their keys in the order written.
using OrderedJson = nlohmann::ordered_json;

// A page channel: native code sends to the page object that made it. Sends are
// delivered in order from any thread and fail once that document is gone.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
    virtual bool send_json(const Json& message) = 0;
};

// Answers one page call exactly once, from any thread; later answers are ignored.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void resolve(OrderedJson value) = 0;
    virtual void reject(Json error) = 0;
};

// The sending side of a call: the label its window and webview share, and
// its current URL.
class CallSource {
  public:
    virtual ~CallSource() = default;
    virtual std::string label() const = 0;
    virtual std::optional<std::string> current_url() const = 0;
    // The channel that a channel value in the payload stands for, if it is one.
    virtual std::shared_ptr<Channel> channel(const Json& value) const = 0;
};

struct Invocation {
    std::string command;
    Json payload;
    // Why the page's arguments could not be read, if they could not; reported
    // by the first argument a command takes.
    std::optional<std::string> payload_error;
    std::shared_ptr<const CallSource> source;
    std::shared_ptr<Responder> responder;
};

// The application's one entry point for page commands that passed the command
// permissions; answers whether the call was handled.
using CommandEntry = std::function<bool(Invocation&)>;

}  // namespace velmora::shell
