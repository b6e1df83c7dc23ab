#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Accepts a UUID as 32 hex digits, as 8-4-4-4-12 with hyphens, that form in
// braces, or that form after "urn:uuid:" (any case for digits and prefix).
// Answers the canonical form: 36 characters, lower case, 8-4-4-4-12.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace velmora
