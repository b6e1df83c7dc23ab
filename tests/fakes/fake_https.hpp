#pragma once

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

    std::function<tl::expected<shell::HttpsResponse, shell::HttpsError>(const shell::HttpsRequest&)>
        answer = [](const shell::HttpsRequest&) {
            return shell::HttpsResponse{200, ""};
        };
    std::optional<std::string> client_error;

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
            return owner_.answer(request);
        }

      private:
        FakeHttps& owner_;
        shell::HttpsClientOptions options_;
    };

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

}  // namespace velmora::testing
