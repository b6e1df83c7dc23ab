#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/cookies.hpp"

namespace velmora::testing {

// Cookie stores by webview label; a read answers every cookie of the store.
class FakeCookies final : public shell::Cookies {
  public:
    tl::expected<std::vector<shell::Cookie>, std::string> cookies_for(
        std::string_view webview_label, const std::string& url) override {
        std::lock_guard lock(mutex);
        asked.push_back(std::string(webview_label) + " " + url);
        if (read_error) {
            return tl::unexpected(*read_error);
        }
        // operator[] creates an empty store for an unknown label, so reading it answers an empty
        // list, not an error.
        return stores[std::string(webview_label)];
    }

    shell::Result set_cookie(std::string_view webview_label, shell::Cookie cookie) override {
        std::lock_guard lock(mutex);
        if (write_error) {
            return tl::unexpected(*write_error);
        }
        stores[std::string(webview_label)].push_back(std::move(cookie));
        return {};
    }

    std::mutex mutex;
    std::map<std::string, std::vector<shell::Cookie>> stores;
    std::vector<std::string> asked;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
};

}  // namespace velmora::testing
