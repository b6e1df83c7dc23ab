/*
 * Connects page script calls from WebKit to the shell. parse_call_arguments screens and parses the
 * argument text. make_call_source describes the calling window and turns channel markers into
 * PageChannel objects, which queue tagged entries on the window through a weak pointer and a
 * generation. make_responder wraps the WebKit reply so the shell can answer it from any thread.
 * Replying, and the final release of the reply, are posted to the GLib main loop.
 */
#include "linux/page_api.hpp"

#include <atomic>

#include "linux/main_thread.hpp"
#include "linux/window.hpp"
#include "support/base64.hpp"

namespace velmora::linux_shell {
namespace {

class WebKitResponder final : public shell::Responder {
  public:
    // Takes its own reference to the reply and shares the context, so both live as long as the
    // responder, whatever the caller does with its own references.
    WebKitResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GObjectPtr<JSCContext>::share(context)) {}

    ~WebKitResponder() override {
        // The last owner may be a worker; WebKit objects are released on the main thread.
        auto* reply = reply_;
        auto context = std::move(context_);
        post_to_main_loop([reply, context] { webkit_script_message_reply_unref(reply); });
    }

    void resolve(shell::Json value) override { answer(reply_envelope(true, value)); }
    void reject(shell::Json error) override { answer(reply_envelope(false, error)); }

  private:
    // Only the first answer reaches WebKit: exchange returns true for every later call, even one
    // racing the first from another thread.
    void answer(std::string envelope) {
        if (answered_.exchange(true)) {
            return;
        }
        // An extra reference for the job, dropped at its end, so the reply survives even if the
        // responder is destroyed before the job runs.
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto context = context_;
        post_to_main_loop([reply, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context.get(), envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
        });
    }

    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
    std::atomic<bool> answered_{false};
};

class PageChannel final : public shell::Channel {
  public:
    PageChannel(std::weak_ptr<GtkShellWindow> window, std::uint64_t generation,
                const std::string& id)
        : window_(std::move(window)), generation_(generation), id_(shell::Json(id).dump()) {}

    bool send_bytes(std::span<const std::uint8_t> bytes) override {
        return send("[" + id_ + ",\"b\",\"" + base64_encode(bytes) + "\"]");
    }

    bool send_json(const shell::Json& message) override {
        // Entry shape is [id,"j",message]; the replace handler swaps invalid UTF-8 for U+FFFD
        // instead of throwing.
        return send("[" + id_ + ",\"j\"," +
                    message.dump(-1, ' ', false, shell::Json::error_handler_t::replace) + "]");
    }

  private:
    bool send(std::string entry) {
        auto window = window_.lock();
        return window && window->queue_channel_message(generation_, std::move(entry));
    }

    std::weak_ptr<GtkShellWindow> window_;
    std::uint64_t generation_;
    std::string id_;
};

class WindowCallSource final : public shell::CallSource {
  public:
    WindowCallSource(std::weak_ptr<GtkShellWindow> window, std::uint64_t generation,
                     std::string window_label, std::string webview_label)
        : window_(std::move(window)),
          window_label_(std::move(window_label)),
          webview_label_(std::move(webview_label)),
          generation_(generation) {}

    std::string webview_label() const override { return webview_label_; }
    std::string window_label() const override { return window_label_; }

    std::optional<std::string> current_url() const override {
        auto window = window_.lock();
        return window ? window->url() : std::nullopt;
    }

    // Only an object with exactly one member, __VELMORA_CHANNEL__, holding a string yields a
    // channel: {"__VELMORA_CHANNEL__":"7"} gives id 7, while a number there, an extra member or a
    // non-object gives null.
    std::shared_ptr<shell::Channel> channel(const shell::Json& value) const override {
        if (!value.is_object() || value.size() != 1) {
            return nullptr;
        }
        auto id = value.find("__VELMORA_CHANNEL__");
        if (id == value.end() || !id->is_string()) {
            return nullptr;
        }
        return std::make_shared<PageChannel>(window_, generation_, id->get<std::string>());
    }

  private:
    std::weak_ptr<GtkShellWindow> window_;
    std::string window_label_;
    std::string webview_label_;
    std::uint64_t generation_;
};

}  // namespace

// Counts open brackets and braces outside string literals before parsing, so text nested past the
// limit is refused without the parser recursing into it.
tl::expected<shell::Json, std::string> parse_call_arguments(std::string_view text) {
    constexpr int deepest = 256;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string, a backslash makes the next character ordinary, so \" neither ends the
        // string nor does a quoted [ open a level.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The limit counts levels open at once: 256 nested arrays pass, and the 257th opening
            // bracket is refused.
            if (++depth > deepest) {
                return tl::unexpected("the arguments nest deeper than " + std::to_string(deepest) +
                                      " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    auto arguments = shell::Json::parse(text, nullptr, false);
    if (arguments.is_discarded()) {
        return tl::unexpected(std::string("the arguments are not valid JSON"));
    }
    return arguments;
}

std::string reply_envelope(bool ok, const shell::Json& value) {
    // ok true gives an object with ok true and value; ok false gives ok false and error.
    shell::Json envelope = ok ? shell::Json{{"ok", true}, {"value", value}}
                              : shell::Json{{"ok", false}, {"error", value}};
    return envelope.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

std::shared_ptr<shell::Responder> make_responder(WebKitScriptMessageReply* reply,
                                                 JSCContext* context) {
    return std::make_shared<WebKitResponder>(reply, context);
}

std::shared_ptr<const shell::CallSource> make_call_source(std::weak_ptr<GtkShellWindow> window,
                                                          std::uint64_t generation,
                                                          std::string window_label,
                                                          std::string webview_label) {
    return std::make_shared<WindowCallSource>(std::move(window), generation,
                                              std::move(window_label), std::move(webview_label));
}

}  // namespace velmora::linux_shell
