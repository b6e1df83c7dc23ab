/*
 * Limits how often links open outside the program. open_externally asks the shared limit with the
 * clock's monotonic time, then hands the URL's href to the opener. Drops and failed opens are
 * logged with the URL's scheme.
 */
#include "core/common/external_open.hpp"

#include <string>

#include "support/clock.hpp"
#include "support/log.hpp"

namespace velmora {

bool ExternalOpenLimit::admit(std::chrono::steady_clock::time_point now) {
    // When the lock yields nothing, the open is admitted without recording a time.
    auto last = last_.lock();
    if (!last) {
        return true;
    }
    auto& recorded = **last;
    if (recorded) {
        // A time earlier than the record counts as zero elapsed and is refused; with the last open
        // at t, t+0.5s is refused and t+1s is admitted.
        auto elapsed = now > *recorded ? now - *recorded : std::chrono::steady_clock::duration{};
        if (elapsed < std::chrono::seconds(1)) {
            return false;
        }
    }
    // Only admitted opens update the record, so a refused attempt does not extend the wait.
    recorded = now;
    return true;
}

void open_externally(const ExternalOpener& external, const url::Url& url) {
    std::string scheme(url.scheme());
    if (!external.limit.admit(external.clock.monotonic_now())) {
        log_line(LogArea::navigation,
                 "dropped a " + scheme + " link opened too soon after the last");
        return;
    }
    if (auto opened = external.opener.open_url(std::string(url.href())); !opened) {
        log_line(LogArea::navigation,
                 "could not open " + scheme + " externally: " + opened.error());
    }
}

}  // namespace velmora
