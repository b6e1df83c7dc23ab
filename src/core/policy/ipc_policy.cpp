#include "core/policy/ipc_policy.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/common/origin.hpp"

namespace velmora::ipc_policy {
namespace {

constexpr std::array<std::string_view, 3> locales{"en-us", "en-ca", "fr-ca"};
constexpr std::array<std::string_view, 2> sign_in_pages{"signin", "signup"};
constexpr std::array<std::string_view, 4> app_pages{"orgs", "session", "settings", "dashboard"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Path segments as stored (still percent-encoded), with the outer slashes removed.
std::vector<std::string_view> segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::vector<std::string_view> parts;
    while (true) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

bool allowed(std::string_view command, std::string_view label, const url::Url& url) {
    if (label != "main" || !origin::is_app_origin_without_credentials(url)) {
        return false;
    }
    // A page whose address moved on (history.pushState) must still be able to
    // let go of the microphone it holds; stopping harms nobody.
    if (command == "stop_capture") {
        return true;
    }
    auto parts = segments(url.path());
    if (parts.size() < 2 || !one_of(locales, parts[0])) {
        return false;
    }
    if (command == "begin_native_auth") {
        return parts.size() == 2 && one_of(sign_in_pages, parts[1]);
    }
    return one_of(app_pages, parts[1]);
}

void DocumentTrust::record(std::optional<url::Url> document_url) {
    if (auto locked = document_url_.lock()) {
        **locked = std::move(document_url);
    }
}

bool DocumentTrust::permits(std::string_view command, std::string_view label) {
    std::optional<url::Url> copy;
    {
        auto locked = document_url_.lock();
        if (!locked) {
            return false;
        }
        copy = **locked;
    }
    return copy && allowed(command, label, *copy);
}

bool page_admits(DocumentTrust& trust, std::string_view command, std::string_view label,
                 const std::optional<std::string>& current_url) {
    if (!trust.permits(command, label)) {
        return false;
    }
    auto parsed = current_url ? url::parse(*current_url) : tl::unexpected(url::ParseError{});
    return parsed && allowed(command, label, *parsed);
}

bool command_gate(DocumentTrust& trust, shell::Invocation& invocation,
                  const shell::CommandEntry& dispatcher) {
    if (!page_admits(trust, invocation.command, invocation.source->label(),
                     invocation.source->current_url())) {
        invocation.responder->reject(refusal);
        return true;
    }
    return dispatcher(invocation);
}

}  // namespace velmora::ipc_policy
