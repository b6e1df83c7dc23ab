#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/https.hpp"

namespace velmora::testing {

// Answers every request with `answer`, and keeps what was asked.
class FakeHttps final : public shell::Https {
  public:
    struct Sent {
        shell::HttpsClientOptions options;
        shell::HttpsRequest request;
    };

    tl::expected<std::unique_ptr<shell::HttpsClient>, std::string> make_client(
        shell::HttpsClientOptions options) override {
        if (client_error) {
            return tl::unexpected(*client_error);
        }
        return std::make_unique<Client>(*this, std::move(options));
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // Defaults to status 200 with an empty body. It runs without the mutex held, so it may itself
    // call sent().
    std::function<tl::expected<shell::HttpsResponse, shell::HttpsError>(const shell::HttpsRequest&)>
        answer = [](const shell::HttpsRequest&) {
            return shell::HttpsResponse{200, ""};
        };
    std::optional<std::string> client_error;
    // The size of the pieces a body sink is given.
    std::size_t piece_size = 16 * 1024;

  private:
    class Client final : public shell::HttpsClient {
      public:
        Client(FakeHttps& owner, shell::HttpsClientOptions options)
            : owner_(owner), options_(std::move(options)) {}

        tl::expected<shell::HttpsResponse, shell::HttpsError> send(
            const shell::HttpsRequest& request) override {
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.sent_.push_back({options_, request});
            }
            auto response = owner_.answer(request);
            if (!response || !request.body_sink) {
                return response;
            }
            return stream(request, *std::move(response));
        }

        // Hands the body to the request's sink in pieces, as a real client does.
        tl::expected<shell::HttpsResponse, shell::HttpsError> stream(
            const shell::HttpsRequest& request, shell::HttpsResponse response) {
            const std::string_view body = response.body;
            // A piece_size of 0 is treated as 1, so the loop always advances. For example, a
            // 40000-byte body with the default 16384 gives pieces of 16384, 16384 and 7232.
            const std::size_t piece = std::max<std::size_t>(1, owner_.piece_size);
            for (std::size_t at = 0; at < body.size(); at += piece) {
                // The first piece the sink refuses ends the stream with a body error that carries
                // the sink's message and the answer's status; later pieces are not offered.
                if (auto taken = request.body_sink(body.substr(at, piece)); !taken) {
                    return tl::unexpected(shell::HttpsError{shell::HttpsError::Kind::body,
                                                            taken.error(), response.status});
                }
            }
            // The body has gone to the sink, so the returned response carries none.
            response.body.clear();
            return response;
        }

      private:
        FakeHttps& owner_;
        shell::HttpsClientOptions options_;
    };

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

}  // namespace velmora::testing
