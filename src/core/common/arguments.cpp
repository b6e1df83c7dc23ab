/*
 * Reads typed command arguments from an invocation's JSON payload and builds the error texts the
 * page sees. optional_value is the base: a payload that failed to parse makes every key fail, and
 * a non-object payload or an absent or null key gives nullptr. required_value turns that nullptr
 * into a missing-key error, and the text and channel readers build on the two. Type errors
 * describe the value found, quoting scalars and a shortened string.
 */
#include "core/common/arguments.hpp"

namespace velmora::arguments {
namespace {

// The start of a long text, cut before the character that straddles the limit.
std::string shortened(const std::string& text) {
    // Keeps at most 40 bytes; if a 3-byte character fills bytes 39 to 41, byte 40 is a
    // continuation byte, so cut moves to 39 and bytes 0 to 38 are kept, then the ellipsis.
    constexpr std::size_t shown = 40;
    if (text.size() <= shown) {
        return text;
    }
    auto cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "…";
}

std::string describe(const shell::Json& value) {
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
        case shell::Json::value_t::string:
            // The shortened text is dumped as JSON, so it shows quoted and escaped, with invalid
            // UTF-8 replaced rather than throwing.
            return "string " + shell::Json(shortened(value.get_ref<const std::string&>()))
                                   .dump(-1, ' ', false, shell::Json::error_handler_t::replace);
        case shell::Json::value_t::array:
            return "sequence";
        case shell::Json::value_t::object:
            return "map";
        // Covers the remaining JSON kinds, such as binary and discarded values.
        default:
            return "value";
    }
}

}  // namespace

// Produces "invalid args `k` for command `c`: command c missing required key k".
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

tl::expected<const shell::Json*, std::string> optional_value(const shell::Invocation& call,
                                                             std::string_view key) {
    if (call.payload_error) {
        return tl::unexpected(invalid_value(call.command, key, *call.payload_error));
    }
    // A payload that is not an object gives none for every key, so required keys report missing
    // rather than a type error.
    if (!call.payload.is_object()) {
        return nullptr;
    }
    auto found = call.payload.find(key);
    // An explicit null counts as absent.
    if (found == call.payload.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

tl::expected<const shell::Json*, std::string> required_value(const shell::Invocation& call,
                                                             std::string_view key) {
    auto value = optional_value(call, key);
    // Only a successful nullptr becomes a missing-key error; a payload error passes through as it
    // is.
    if (value && *value == nullptr) {
        return tl::unexpected(missing_key(call.command, key));
    }
    return value;
}

namespace {

tl::expected<std::string, std::string> text_of(const shell::Invocation& call, std::string_view key,
                                               const shell::Json& value) {
    // A non-string value is wrapped with the command and key, e.g. "... : invalid type: integer
    // `3`, expected a string".
    if (!value.is_string()) {
        return tl::unexpected(invalid_value(call.command, key, type_error(value, "a string")));
    }
    return value.get<std::string>();
}

}  // namespace

tl::expected<std::string, std::string> required_text(const shell::Invocation& call,
                                                     std::string_view key) {
    return required_value(call, key).and_then(
        [&](const shell::Json* value) { return text_of(call, key, *value); });
}

tl::expected<std::optional<std::string>, std::string> optional_text(const shell::Invocation& call,
                                                                    std::string_view key) {
    return optional_value(call, key).and_then(
        [&](const shell::Json* value) -> tl::expected<std::optional<std::string>, std::string> {
            // Absent or null gives a successful nullopt, but a present non-string value is still
            // an error.
            if (value == nullptr) {
                return std::nullopt;
            }
            return text_of(call, key, *value);
        });
}

tl::expected<std::shared_ptr<shell::Channel>, std::string> required_channel(
    const shell::Invocation& call, std::string_view key) {
    return required_value(call, key).and_then(
        [&](const shell::Json* value)
            -> tl::expected<std::shared_ptr<shell::Channel>, std::string> {
            // The invocation's source resolves the value to a channel; when it yields none, the
            // error reads as a type error expecting a page channel.
            if (auto channel = call.source->channel(*value)) {
                return channel;
            }
            return tl::unexpected(
                invalid_value(call.command, key, type_error(*value, "a page channel")));
        });
}

}  // namespace velmora::arguments
