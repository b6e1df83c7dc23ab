/*
 * Reads named arguments out of an invocation's JSON payload and builds the error text returned
 * when one is missing or of the wrong kind. Each reader first asks readable whether the payload
 * could be parsed at all, then looks the key up with value_of, which treats a non-object payload,
 * an absent key and a null value alike as missing. The messages come from missing_key,
 * invalid_value and type_error, and type_error names the value it found through describe.
 */
#include "core/arguments.hpp"

namespace velmora::arguments {
namespace {

// Names the JSON kind of `value` for type_error. Strings are shown quoted and cut to 40 bytes plus
// an ellipsis, so a 100-byte string shows only its first 40 bytes.
std::string describe(const shell::Json& value) {
    constexpr std::size_t shown = 40;
    switch (value.type()) {
        case shell::Json::value_t::null:
            return "null";
        case shell::Json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case shell::Json::value_t::number_integer:
        case shell::Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case shell::Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case shell::Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // The cut counts bytes, so it can split a multibyte UTF-8 character; the replace
            // handler makes dump substitute the broken bytes instead of throwing.
            return "string " + shell::Json(text.size() > shown ? text.substr(0, shown) + "…" : text)
                                   .dump(-1, ' ', false, shell::Json::error_handler_t::replace);
        }
        case shell::Json::value_t::array:
            return "sequence";
        case shell::Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

// Command and key each appear twice: command "start" and key "device" give "invalid args `device`
// for command `start`: command start missing required key device".
std::string missing_key(std::string_view command, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_value(std::string_view command, std::string_view key,
                          std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

std::string type_error(const shell::Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// The pointer refers into call.payload and is valid only while the invocation lives.
const shell::Json* value_of(const shell::Invocation& call, std::string_view key) {
    if (!call.payload.is_object()) {
        return nullptr;
    }
    auto found = call.payload.find(key);
    if (found == call.payload.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

// Looks only at payload_error; `key` serves just to name the argument in the message.
tl::expected<void, std::string> readable(const shell::Invocation& call, std::string_view key) {
    if (call.payload_error) {
        return tl::unexpected(invalid_value(call.command, key, *call.payload_error));
    }
    return {};
}

// Checks run in a fixed order: an unreadable payload, then a missing or null key, then a
// non-string value. Each has its own message.
tl::expected<std::string, std::string> required_text(const shell::Invocation& call,
                                                     std::string_view key) {
    if (auto usable = readable(call, key); !usable) {
        return tl::unexpected(usable.error());
    }
    const auto* value = value_of(call, key);
    if (value == nullptr) {
        return tl::unexpected(missing_key(call.command, key));
    }
    if (!value->is_string()) {
        return tl::unexpected(invalid_value(call.command, key, type_error(*value, "a string")));
    }
    return value->get<std::string>();
}

// An absent or null key gives an empty optional rather than an error. A present value goes through
// required_text, so a number there still fails with the string type error.
tl::expected<std::optional<std::string>, std::string> optional_text(const shell::Invocation& call,
                                                                    std::string_view key) {
    if (auto usable = readable(call, key); !usable) {
        return tl::unexpected(usable.error());
    }
    if (value_of(call, key) == nullptr) {
        return std::optional<std::string>{};
    }
    return required_text(call, key).map([](std::string text) { return std::optional(text); });
}

// The invocation's source turns the JSON value into a channel. A value it cannot resolve is
// reported as a type error expecting "a page channel".
tl::expected<std::shared_ptr<shell::Channel>, std::string> required_channel(
    const shell::Invocation& call, std::string_view key) {
    if (auto usable = readable(call, key); !usable) {
        return tl::unexpected(usable.error());
    }
    const auto* value = value_of(call, key);
    if (value == nullptr) {
        return tl::unexpected(missing_key(call.command, key));
    }
    auto channel = call.source->channel(*value);
    if (!channel) {
        return tl::unexpected(
            invalid_value(call.command, key, type_error(*value, "a page channel")));
    }
    return channel;
}

}  // namespace velmora::arguments
