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

// Fails with the argument error for `key` when the payload could not be read at all.
tl::expected<void, std::string> readable(const shell::Invocation& call, std::string_view key);

// The payload's value under `key`, none when the key is absent or null.
const shell::Json* value_of(const shell::Invocation& call, std::string_view key);

tl::expected<std::string, std::string> required_text(const shell::Invocation& call,
                                                     std::string_view key);
tl::expected<std::optional<std::string>, std::string> optional_text(const shell::Invocation& call,
                                                                    std::string_view key);
tl::expected<std::shared_ptr<shell::Channel>, std::string> required_channel(
    const shell::Invocation& call, std::string_view key);

}  // namespace velmora::arguments
