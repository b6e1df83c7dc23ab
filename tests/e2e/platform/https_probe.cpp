// Sends one request with the program's HTTPS client and prints the outcome as
// one JSON line, for the tests to compare with what the stand-in saw.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "linux/curl.https.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: https_probe '<request as JSON>'\n";
        return 2;
    }
    // argv[1] must be valid JSON, as parse throws otherwise; only "url" is required, every other
    // key falls back to a default here.
    const auto spec = nlohmann::json::parse(argv[1]);
    // The stop source is never triggered, so a request ends only by finishing, failing or timing
    // out.
    std::stop_source stop;
    auto https = velmora::linux_shell::make_curl_https(stop.get_token());

    velmora::shell::HttpsClientOptions options;
    options.timeout = std::chrono::milliseconds(spec.value("timeout_ms", 10000));
    options.https_only = spec.value("https_only", true);
    if (spec.contains("user_agent")) {
        options.user_agent = spec["user_agent"].get<std::string>();
    }
    auto client = https->make_client(options);
    if (!client) {
        std::cout << nlohmann::json{{"client_error", client.error()}} << '\n';
        return 1;
    }

    velmora::shell::HttpsRequest request;
    request.method = spec.value("method", "GET");
    request.url = spec.at("url").get<std::string>();
    request.body = spec.value("body", "");
    // The request's own default limit stays unless "limit" is given.
    request.body_limit = spec.value("limit", request.body_limit);
    if (spec.contains("headers")) {
        for (const auto& [name, value] : spec["headers"].items()) {
            request.headers.emplace_back(name, value.get<std::string>());
        }
    }
    std::size_t pieces = 0;
    std::size_t sunk = 0;
    if (spec.value("sink", false)) {
        const std::size_t refuse_after = spec.value("sink_refuses_after", std::size_t{0});
        request.body_sink = [&](std::string_view piece) -> tl::expected<void, std::string> {
            // A refuse_after of 0 never refuses; with 100 and 64-byte pieces, the second piece
            // (128 bytes in total) is refused and not counted.
            if (refuse_after != 0 && sunk + piece.size() > refuse_after) {
                return tl::unexpected(std::string("the disk is full"));
            }
            ++pieces;
            sunk += piece.size();
            return {};
        };
    }

    auto response = (*client)->send(request);
    nlohmann::json outcome;
    if (response) {
        outcome = {{"status", response->status},
                   {"body", response->body},
                   {"pieces", pieces},
                   {"sunk", sunk}};
    } else {
        // Errors are reported only as "body" or "request" by kind, with their message.
        outcome = {
            {"kind",
             response.error().kind == velmora::shell::HttpsError::Kind::body ? "body" : "request"},
            {"message", response.error().message}};
    }
    // The replace handler writes invalid UTF-8 in the body as U+FFFD instead of throwing, so any
    // response prints as one line; the exit status is 0 whatever the outcome.
    std::cout << outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}
