#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "shell/result.hpp"

namespace velmora::shell {

struct HttpsClientOptions {
    // None sends no User-Agent of the client's own.
    std::optional<std::string> user_agent;
    // For the whole request, body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Other schemes fail before anything is sent.
    bool https_only = true;
    // Redirects followed, each to https only; 0 answers the redirect itself.
    int max_redirects = 0;
};

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A longer body fails the request before it is kept.
    std::size_t body_limit = std::numeric_limits<std::size_t>::max();
    // When set, the body is handed over piece by piece as it arrives instead of
    // being kept in the response (downloads to a file). An error ends the
    // request as a body failure with its text.
    std::function<Result(std::string_view)> body_sink;
    // The request ends once the status and headers are in: the body is never read,
    // so a body that stalls or breaks off cannot fail it.
    bool status_only = false;
};

struct HttpsResponse {
    int status = 0;
    std::string body;
};

struct HttpsError {
    enum class Kind {
        // Not completed: connection, TLS, time-out, scheme.
        request,
        // Completed, but the body could not be read or was too long.
        body,
    };
    Kind kind = Kind::request;
    std::string message;
    // The answer's status when one had come before the failure, else 0.
    int status = 0;
};

// Follows only the redirects its options allow and always verifies certificates. Blocks until the
// request ends, so it is used off the main thread; stops early when the program quits.
class HttpsClient {
  public:
    virtual ~HttpsClient() = default;
    virtual tl::expected<HttpsResponse, HttpsError> send(const HttpsRequest& request) = 0;
};

class Https {
  public:
    virtual ~Https() = default;
    virtual tl::expected<std::unique_ptr<HttpsClient>, std::string> make_client(
        HttpsClientOptions options) = 0;
};

}  // namespace velmora::shell
