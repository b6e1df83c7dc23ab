/*
 * Logs a failed callback without throwing: if building or writing the log line throws, a fixed
 * message goes straight to standard error through write, and that write's own result is ignored.
 */
#include "linux/glib.callback_guard.hpp"

#include <unistd.h>

#include <string>

#include "support/log.hpp"

namespace velmora::linux_shell {

void log_callback_failure(std::string_view where, std::string_view what) noexcept {
    try {
        log_line(LogArea::shell, std::string(where) + " failed: " + std::string(what));
    } catch (...) {
        static constexpr char fallback[] = "[shell] a callback failed\n";
        [[maybe_unused]] auto written = write(STDERR_FILENO, fallback, sizeof fallback - 1);
    }
}

}  // namespace velmora::linux_shell
