#pragma once

#include <memory>
#include <stop_token>

#include "shell/https.hpp"

namespace velmora::linux_shell {

// HTTPS over libcurl. Requests in flight end early once `stop` is requested,
// so that quitting never waits for a slow server.
std::unique_ptr<shell::Https> make_curl_https(std::stop_token stop);

}  // namespace velmora::linux_shell
