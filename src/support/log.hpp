#pragma once

// The program's diagnostics: single lines on standard error, each tagged with
// the area that wrote it.

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// `shell` is for failures of the program's own platform layer.
enum class LogArea { navigation, dictation, audio, paste, native_auth, deep_link, updater, shell };

// The tag with its brackets, e.g. "[native-auth]".
std::string_view log_tag(LogArea area);

// Writes "[tag] message" and a line feed as one write, so lines from several
// threads never mix.
void log_line(LogArea area, std::string_view message);

// Writes the line and a line feed as one write.
void log_plain_line(std::string_view line);

// While alive, lines go to memory instead of standard error (newest capture
// wins when several are alive). Meant for tests.
class ScopedLogCapture {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture();

    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    // The captured lines in order, without their line feeds.
    std::vector<std::string> lines() const;

  private:
    friend struct LogCaptures;

    std::vector<std::string> lines_;
};

}  // namespace velmora
