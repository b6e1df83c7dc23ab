#pragma once

#include <string>

namespace velmora {

// "404 Not Found": the status number and its standard reason phrase, or
// "<unknown status code>" for a number that has none.
std::string http_status_text(int status);

}  // namespace velmora
