#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace velmora::shell {

// Answers whether a page call passes the compiled-in command permissions.
using PermissionCheck =
    std::function<bool(std::string_view command, std::string_view label, std::string_view url)>;

struct PageCallHost {
    PermissionCheck permission_check;
    CommandEntry command_entry;
};

// The command permissions' refusal is prefix + command name + suffix.
inline constexpr std::string_view acl_refusal_prefix = "Command ";
inline constexpr std::string_view acl_refusal_suffix = " not allowed by ACL";
std::string acl_refusal(std::string_view command);

// Takes one message of the page API ({"command": name, "args": JSON text}) through
// the command permissions and the argument reading to the command entry. Every
// call is answered exactly once, also when the entry throws.
void dispatch_page_call(std::string_view message, std::shared_ptr<const CallSource> source,
                        const std::shared_ptr<Responder>& responder, const PageCallHost& host);

// The arguments of a page call; refused when they are not JSON or nest too deep
// for the recursive copies and walks that follow.
tl::expected<Json, std::string> parse_call_arguments(std::string_view text);

// The JSON text the page API's promise settles from.
std::string reply_envelope(bool ok, const OrderedJson& value);

// A channel message as the page API delivers it: the channel's id, the kind and
// the payload (bytes travel as base64).
std::string channel_bytes_entry(std::string_view channel_id, std::span<const std::uint8_t> bytes);
std::string channel_json_entry(std::string_view channel_id, const Json& message);

// The script that hands a batch of channel entries, comma-joined, to the page.
std::string channel_delivery_script(std::string_view entries);

}  // namespace velmora::shell
