#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace velmora::arguments {

// Argument errors name the command and the key; a wrong type adds the reader's message.
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_value(std::string_view command, std::string_view key, std::string_view message);

// The reader's message for a value that is not of the expected kind.
std::string type_error(const shell::Json& found, std::string_view expected);

// The payload's value under `key`: none (nullptr) when the key is absent or null,
// the argument error for `key` when the payload could not be read at all.
tl::expected<const shell::Json*, std::string> optional_value(const shell::Invocation& call,
                                                             std::string_view key);
// As optional_value, with an absent or null value an error too.
tl::expected<const shell::Json*, std::string> required_value(const shell::Invocation& call,
                                                             std::string_view key);

tl::expected<std::string, std::string> required_text(const shell::Invocation& call,
                                                     std::string_view key);
tl::expected<std::optional<std::string>, std::string> optional_text(const shell::Invocation& call,
                                                                    std::string_view key);
tl::expected<std::shared_ptr<shell::Channel>, std::string> required_channel(
    const shell::Invocation& call, std::string_view key);

}  // namespace velmora::arguments
