/*
 * Picks the program's links out of its first launch's arguments and hands links that arrive later
 * to a handler that may be set after them. LaunchArgumentDeepLinks keeps the launch links fixed.
 * Under one mutex, it either queues each delivered batch while no handler is set, or copies the
 * handler pointer so that the call happens outside the lock. set_open_handler installs the handler
 * and then replays the queue.
 */
#include "linux/gio.deep_links.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace velmora::linux_shell {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Ignores case only on the argument's side, so schemes must be given in lower case to match:
// MyApp:x matches myapp. The colon must follow the scheme directly, so myappx:y and a bare myapp
// are rejected.
bool has_scheme(std::string_view arg, std::string_view scheme) {
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') {
        return false;
    }
    return std::equal(scheme.begin(), scheme.end(), arg.begin(),
                      [](char wanted, char given) { return ascii_lower(given) == wanted; });
}

class LaunchArgumentDeepLinks final : public GioDeepLinks {
  public:
    explicit LaunchArgumentDeepLinks(std::vector<std::string> launch)
        : launch_(std::move(launch)) {}

    // Links opened before the handler was set are handed to it now, in order.
    void set_open_handler(std::function<void(const std::vector<std::string>&)> handler) override {
        std::vector<std::vector<std::string>> early;
        {
            std::lock_guard lock(mutex_);
            // The handler sits behind a shared pointer so that deliver can call its own copy
            // outside the lock while another call replaces it.
            handler_ = std::make_shared<const Handler>(std::move(handler));
            early.swap(early_);
        }
        // Replayed outside the lock through deliver; a batch delivered by another thread in the
        // meantime may run before these.
        for (const auto& links : early) {
            deliver(links);
        }
    }

    std::vector<std::string> launch_links() const override { return launch_; }

    void deliver(const std::vector<std::string>& links) override {
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) {
                early_.push_back(links);
                return;
            }
            handler = handler_;
        }
        // An empty function set as the handler drops links instead of throwing bad_function_call.
        if (*handler) {
            (*handler)(links);
        }
    }

  private:
    using Handler = std::function<void(const std::vector<std::string>&)>;

    const std::vector<std::string> launch_;
    std::mutex mutex_;
    std::shared_ptr<const Handler> handler_;
    std::vector<std::vector<std::string>> early_;
};

}  // namespace

std::vector<std::string> links_among(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes) {
    std::vector<std::string> links;
    // Index 0 is the program path and is skipped; each argument is kept once, even when several
    // schemes match it.
    for (std::size_t i = 1; i < args.size(); ++i) {
        bool ours = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
            return has_scheme(args[i], scheme);
        });
        if (ours) {
            links.push_back(args[i]);
        }
    }
    return links;
}

std::shared_ptr<GioDeepLinks> make_gio_deep_links(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
    return std::make_shared<LaunchArgumentDeepLinks>(links_among(args, schemes));
}

}  // namespace velmora::linux_shell
