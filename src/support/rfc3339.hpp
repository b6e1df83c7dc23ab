#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// Parses an RFC 3339 date-time, YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM),
// into whole seconds since the Unix epoch with the offset applied.
//
// Exactly the RFC's grammar: "T" and "Z" in either case, but no space in
// place of "T", no missing offset, no one-digit fields, nothing after the
// offset. The fraction is dropped, which rounds toward negative infinity
// (1969-12-31T23:59:59.5Z gives -1). A leap second 60 counts as the second
// after 59, so 23:59:60Z gives the same value as the next day's 00:00:00Z;
// it is accepted in any minute.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace velmora
