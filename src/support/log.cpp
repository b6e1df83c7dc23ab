/*
 * Formats tagged diagnostic lines and sends each one either to the newest live ScopedLogCapture or
 * to standard error. Captures register themselves on a stack in a process-wide registry. The
 * registry's mutex guards both that stack and every capture's lines.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace velmora {

// The live captures, newest last, and the lines they hold.
struct LogCaptures {
    static LogCaptures& instance() {
        static LogCaptures captures;
        return captures;
    }

    // False when no capture is alive and the line must go to stderr.
    bool offer(std::string& line) {
        std::lock_guard<std::mutex> held(mutex);
        if (stack.empty()) {
            return false;
        }
        // The line is moved only when it is kept, so on false the caller still owns its text.
        stack.back()->lines_.push_back(std::move(line));
        return true;
    }

    std::mutex mutex;
    std::vector<ScopedLogCapture*> stack;
};

namespace {

// Serialises our own writes, so even a partial write followed by the rest
// stays in one piece with respect to the program's other threads.
std::mutex& stderr_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Resumes after partial writes and interrupted calls; any other error drops the rest of the line
// without a report.
void write_all(int fd, std::string_view bytes) {
    std::lock_guard<std::mutex> held(stderr_mutex());
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void emit(std::string line) {
    if (LogCaptures::instance().offer(line)) {
        return;
    }
    // The line feed is added only for standard error; captured lines are kept without it.
    line.push_back('\n');
    write_all(STDERR_FILENO, line);
}

}  // namespace

std::string_view log_tag(LogArea area) {
    switch (area) {
        case LogArea::navigation:
            return "[navigation]";
        case LogArea::dictation:
            return "[dictation]";
        case LogArea::audio:
            return "[audio]";
        case LogArea::paste:
            return "[paste]";
        case LogArea::native_auth:
            return "[native-auth]";
        case LogArea::deep_link:
            return "[deep-link]";
        case LogArea::updater:
            return "[updater]";
        case LogArea::shell:
            return "[shell]";
    }
    // Reached only for a value outside the named areas, such as one cast from an integer.
    return "[unknown]";
}

void log_line(LogArea area, std::string_view message) {
    const std::string_view tag = log_tag(area);
    std::string line;
    // Makes room for the tag, the space, the message and the line feed that emit adds, so no
    // append reallocates.
    line.reserve(tag.size() + 1 + message.size() + 1);
    line.append(tag);
    line.push_back(' ');
    line.append(message);
    emit(std::move(line));
}

void log_plain_line(std::string_view line) {
    emit(std::string(line));
}

ScopedLogCapture::ScopedLogCapture() {
    auto& captures = LogCaptures::instance();
    std::lock_guard<std::mutex> held(captures.mutex);
    captures.stack.push_back(this);
}

ScopedLogCapture::~ScopedLogCapture() {
    auto& captures = LogCaptures::instance();
    std::lock_guard<std::mutex> held(captures.mutex);
    // Erases by pointer, so captures may end in any order and the newest remaining one receives
    // lines next.
    std::erase(captures.stack, this);
}

std::vector<std::string> ScopedLogCapture::lines() const {
    auto& captures = LogCaptures::instance();
    std::lock_guard<std::mutex> held(captures.mutex);
    // Copied under the registry's mutex because another thread may be appending to it.
    return lines_;
}

}  // namespace velmora
