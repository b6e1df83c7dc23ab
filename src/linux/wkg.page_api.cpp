/*
 * Connects page calls arriving at WebKit's script message handler to the shell's dispatcher and
 * carries their answers back. handle_page_call wraps WebKit's reply in a WebKitResponder and the
 * window in a WindowCallSource, then passes the message text to shell::dispatch_page_call. The
 * responder may be answered from any thread; it posts the actual WebKit reply to the main loop,
 * and it answers with an error itself if it is destroyed unanswered. A WindowCallSource turns a
 * serialised page Channel into a PageChannel, which queues messages on the window tagged with the
 * document generation current at call time. page_api_script and relay_script fill the refusal
 * function into the script templates.
 */
#include "linux/wkg.page_api.hpp"

#include <atomic>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gobject.ptr.hpp"
#include "linux/gtk.window.hpp"
#include "linux/wkg.page_scripts.hpp"
#include "shell/page_call.hpp"

namespace velmora::linux_shell {
namespace {

using Reply = RefHandle<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                        webkit_script_message_reply_unref>;

// Answers one page call exactly once, whichever of resolve, reject or the destructor comes first.
class WebKitResponder final : public shell::Responder {
  public:
    // Takes its own references to the reply and the JS context so that both outlive the signal
    // handler while a worker answers.
    WebKitResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(Reply::share(reply)), context_(GObjectPtr<JSCContext>::share(context)) {}

    WebKitResponder(const WebKitResponder&) = delete;
    WebKitResponder& operator=(const WebKitResponder&) = delete;

    // guard_callback keeps a throw out of the destructor.
    ~WebKitResponder() override {
        guard_callback("page call reply", [this] {
            // A call nobody answered still settles, so the page's promise never hangs.
            if (!answered_) {
                // This goes through answer, which copies the handles into the posted task before
                // the move below empties them.
                answer(shell::reply_envelope(false, "the command ended without an answer"));
            }
            // The last owner may be a worker; WebKit objects are released on the main thread.
            post_to_main_loop([reply = std::move(reply_), context = std::move(context_)] {});
        });
    }

    // The envelope is the text the page's relay hands back to the main world, which parses it as
    // JSON.
    void resolve(shell::OrderedJson value) override { answer(shell::reply_envelope(true, value)); }
    void reject(shell::Json error) override { answer(shell::reply_envelope(false, error)); }

  private:
    void answer(std::string envelope) {
        // The exchange lets only the first answer through; for example, a reject after a resolve
        // returns here and the page sees only the resolve.
        if (answered_.exchange(true)) {
            return;
        }
        // The posted task holds its own copies of both handles, so the reply can be sent after the
        // responder is gone; the envelope reaches the page as a JS string.
        post_to_main_loop([reply = reply_, context = context_, envelope = std::move(envelope)] {
            auto value =
                GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
            webkit_script_message_reply_return_value(reply.get(), value.get());
        });
    }

    Reply reply_;
    GObjectPtr<JSCContext> context_;
    std::atomic<bool> answered_{false};
};

// Sends messages to one page Channel, identified by `id_`, in the document of `generation_`.
class PageChannel final : public shell::Channel {
  public:
    PageChannel(std::weak_ptr<GtkShellWindow> window, std::uint64_t generation, std::string id)
        : window_(std::move(window)), generation_(generation), id_(std::move(id)) {}

    bool send_bytes(std::span<const std::uint8_t> bytes) override {
        return send(shell::channel_bytes_entry(id_, bytes));
    }

    bool send_json(const shell::Json& message) override {
        return send(shell::channel_json_entry(id_, message));
    }

  private:
    // Returns false when the window is gone or when queue_channel_message turns the entry away, so
    // a sender can tell its channel has closed.
    bool send(std::string entry) {
        auto window = window_.lock();
        return window && window->queue_channel_message(generation_, std::move(entry));
    }

    std::weak_ptr<GtkShellWindow> window_;
    std::uint64_t generation_;
    std::string id_;
};

// Describes the window a call came from; the label is copied once, while the URL is read live on
// every call.
class WindowCallSource final : public shell::CallSource {
  public:
    WindowCallSource(const std::shared_ptr<GtkShellWindow>& window, std::uint64_t generation)
        : window_(window), label_(window->label()), generation_(generation) {}

    std::string label() const override { return label_; }

    std::optional<std::string> current_url() const override {
        auto window = window_.lock();
        return window ? window->url() : std::nullopt;
    }

    // Accepts only what the page's Channel.toJSON produces, an object with the single string key:
    // {"__VELMORA_CHANNEL__":"abc"} gives a channel "abc", while any other shape, or an extra key,
    // gives nullptr.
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
    std::string label_;
    std::uint64_t generation_;
};

// Swaps the single __ACL_REFUSAL__ in a template for a JS arrow function that builds the refusal
// text as prefix + command + suffix, with the prefix and suffix JSON-quoted so that they are valid
// JS string literals.
std::string with_acl_refusal(std::string_view script) {
    static constexpr std::string_view placeholder = "__ACL_REFUSAL__";
    auto refusal = "(command) => " + shell::Json(shell::acl_refusal_prefix).dump() +
                   " + String(command) + " + shell::Json(shell::acl_refusal_suffix).dump();
    std::string result(script);
    result.replace(result.find(placeholder), placeholder.size(), refusal);
    return result;
}

}  // namespace

std::string page_api_script() {
    return with_acl_refusal(page_api_script_template);
}

std::string relay_script() {
    return with_acl_refusal(relay_script_template);
}

// A message that is not a string is passed on as empty text for the dispatcher to refuse. The
// generation is taken now, so channels created for this call belong to the current document.
void handle_page_call(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto responder = std::make_shared<WebKitResponder>(reply, jsc_value_get_context(message));
    std::string text;
    if (jsc_value_is_string(message)) {
        GCharPtr chars(jsc_value_to_string(message));
        text = chars.get();
    }
    shell::dispatch_page_call(
        text,
        std::make_shared<WindowCallSource>(window.shared_from_this(), window.document_generation()),
        responder, window.page_call_host());
}

}  // namespace velmora::linux_shell
