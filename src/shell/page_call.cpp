/*
 * Carries page API messages to the application. dispatch_page_call runs the parse, the permission
 * check and the argument read inside a guard against exceptions, so each message gets a single
 * answer through its responder. The other functions build the text sent back to the page: reply
 * envelopes and channel entries, with invalid UTF-8 replaced rather than thrown on.
 */
#include "shell/page_call.hpp"

#include <exception>

#include "support/base64.hpp"
#include "support/json_text.hpp"
#include "support/log.hpp"

namespace velmora::shell {
namespace {

constexpr int deepest_arguments = 256;

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dispatch(std::string_view message, std::shared_ptr<const CallSource> source,
              const std::shared_ptr<Responder>& responder, const PageCallHost& host,
              std::string& command_name) {
    auto call = parse_json_text(message);
    // A message that is not an object, or that lacks either string field, falls to the malformed
    // rejection; args must be JSON text, not an already parsed value.
    auto command = call.is_object() ? call.find("command") : call.end();
    auto args = call.is_object() ? call.find("args") : call.end();
    if (command == call.end() || !command->is_string() || args == call.end() ||
        !args->is_string()) {
        responder->reject("malformed page call");
        return;
    }
    // Set before anything later can throw, so the catch in dispatch_page_call names the command in
    // its log and rejection.
    command_name = command->get<std::string>();
    auto url = source->current_url().value_or("");
    // With no permission check registered, every command is refused; a source without a URL is
    // checked with an empty one.
    if (!host.permission_check || !host.permission_check(command_name, source->label(), url)) {
        responder->reject(acl_refusal(command_name));
        return;
    }
    auto payload = parse_call_arguments(args->get_ref<const std::string&>());
    std::optional<std::string> payload_error;
    // Unreadable arguments are not rejected here: the error travels in the invocation and the
    // payload is null.
    if (!payload) {
        payload_error = payload.error();
    }
    Invocation invocation{command_name, payload ? *std::move(payload) : Json(),
                          std::move(payload_error), std::move(source), responder};
    // The entry answers through the responder itself; false means no command of that name.
    if (!host.command_entry || !host.command_entry(invocation)) {
        responder->reject("Command " + command_name + " not found");
    }
}

}  // namespace

std::string acl_refusal(std::string_view command) {
    return std::string(acl_refusal_prefix).append(command).append(acl_refusal_suffix);
}

void dispatch_page_call(std::string_view message, std::shared_ptr<const CallSource> source,
                        const std::shared_ptr<Responder>& responder, const PageCallHost& host) {
    // Stays "(unknown)" when the failure comes before the command name is read.
    std::string command = "(unknown)";
    try {
        dispatch(message, std::move(source), responder, host, command);
    } catch (const std::exception& e) {
        log_line(LogArea::shell, "command " + command + " failed: " + e.what());
        responder->reject("Command " + command + " failed");
    } catch (...) {
        log_line(LogArea::shell, "command " + command + " failed");
        responder->reject("Command " + command + " failed");
    }
}

tl::expected<Json, std::string> parse_call_arguments(std::string_view text) {
    // Depth is checked on the raw text first: the parser and every later copy
    // of the value recurse once per level.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Brackets inside strings, escaped quotes included, are not counted: in ["]"] the inner
    // bracket is skipped and the depth peaks at 1.
    for (char c : text) {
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
            if (++depth > deepest_arguments) {
                return tl::unexpected("the arguments nest deeper than " +
                                      std::to_string(deepest_arguments) + " levels");
            }
        } else if ((c == ']' || c == '}') && --depth < 0) {
            break;  // never JSON; and a later run must not go deeper unseen
        }
    }
    // Openers that are never closed are left to the parser to refuse; a parse failure shows up as
    // a discarded value.
    auto arguments = depth < 0 ? Json(Json::value_t::discarded) : parse_json_text(text);
    if (arguments.is_discarded()) {
        return tl::unexpected(std::string("the arguments are not valid JSON"));
    }
    return arguments;
}

std::string reply_envelope(bool ok, const OrderedJson& value) {
    // Ordered JSON keeps these keys as written: {"ok":true,"value":...} or
    // {"error":...,"ok":false}.
    auto envelope = ok ? OrderedJson{{"ok", true}, {"value", value}}
                       : OrderedJson{{"error", value}, {"ok", false}};
    return envelope.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string channel_bytes_entry(std::string_view channel_id, std::span<const std::uint8_t> bytes) {
    // The id is written as a JSON string, so quotes in it are escaped; base64 needs no escaping,
    // as in ["c1","b","AAE="].
    return "[" + dump(Json(channel_id)) + ",\"b\",\"" + base64_encode(bytes) + "\"]";
}

std::string channel_json_entry(std::string_view channel_id, const Json& message) {
    return "[" + dump(Json(channel_id)) + ",\"j\"," + dump(message) + "]";
}

std::string channel_delivery_script(std::string_view entries) {
    // The guard makes the script do nothing in a document without the page API object.
    return "window.__VELMORA__&&window.__VELMORA__.__deliver([" + std::string(entries) + "]);";
}

}  // namespace velmora::shell
