/*
 * Tests the logging functions. log_line writes "[tag] message" for a LogArea, and log_plain_line
 * writes the message with no tag. While a ScopedLogCapture is alive it collects the lines; when
 * captures nest, the newest one gets the lines and the outer one resumes once the inner ends.
 * Without a capture, lines go to standard error. StderrToPipe redirects standard error into a pipe
 * so those lines can be read back. Both paths are written to from many threads, and every line
 * must arrive whole and in each thread's own order.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Log, LinesCarryTheirAreaTag) {
    ScopedLogCapture capture;
    const std::vector<std::pair<LogArea, std::string>> cases = {
        {LogArea::navigation, "[navigation] blocked a javascript navigation"},
        {LogArea::dictation, "[dictation] page reports Parked"},
        {LogArea::audio, "[audio] input stream error: x"},
        {LogArea::paste, "[paste] could not put the clipboard back: y"},
        {LogArea::native_auth, "[native-auth] requested an emailed sign-in link"},
        {LogArea::deep_link, "[deep-link] ignored a link outside the sign-in callback"},
        {LogArea::updater, "[updater] no update"},
    };
    std::vector<std::string> expected;
    for (const auto& [area, line] : cases) {
        // The tag and its space are cut off the expected line to give the message; for example
        // "[audio] input stream error: x" gives "input stream error: x".
        log_line(area, line.substr(line.find(' ') + 1));
        expected.push_back(line);
    }
    // An empty message still gets its tag and the space after it.
    log_line(LogArea::paste, "");
    expected.push_back("[paste] ");
    log_plain_line("setup failed: no display");
    expected.push_back("setup failed: no display");
    EXPECT_EQ(capture.lines(), expected);
}

TEST(Log, NewestCaptureWinsAndOlderOneResumes) {
    ScopedLogCapture outer;
    log_plain_line("one");
    {
        ScopedLogCapture inner;
        log_plain_line("two");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"two"});
    }
    log_plain_line("three");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "three"}));
}

// Lines from each thread: "<thread>:<index>:" followed by filler, so a torn
// or mixed line is recognisable.
std::string numbered_line(int thread, int index, std::size_t filler) {
    // Example: thread 2, index 5 and filler 3 give "2:5:ccc", with the filler letter chosen by
    // thread.
    return std::to_string(thread) + ":" + std::to_string(index) + ":" +
           std::string(filler, static_cast<char>('a' + thread % 26));
}

void write_from_threads(int threads, int lines_each, std::size_t filler) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, so each thread keeps its own number after the loop moves on.
        writers.emplace_back([=] {
            for (int i = 0; i < lines_each; ++i) {
                log_line(LogArea::audio, numbered_line(t, i, filler));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

// Every line must be whole and each thread's lines in its own order.
void expect_whole_ordered_lines(const std::vector<std::string>& lines, int threads, int lines_each,
                                std::size_t filler) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * lines_each));
    std::map<int, int> next;
    for (const auto& line : lines) {
        // Drops the "[audio] " tag and reads "thread:index", with the colon read into colon and
        // skipped.
        std::istringstream fields(line.substr(std::string("[audio] ").size()));
        int thread = -1;
        int index = -1;
        char colon = 0;
        fields >> thread >> colon >> index;
        // thread stays -1 when the line does not start with a number, so the line is torn or
        // foreign.
        ASSERT_GE(thread, 0) << line.substr(0, 80);
        EXPECT_EQ(line, "[audio] " + numbered_line(thread, index, filler)) << line.substr(0, 80);
        // next[thread] starts at 0 for a thread not yet seen, so each thread's indexes must run 0,
        // 1, 2 and so on without a gap.
        EXPECT_EQ(index, next[thread]);
        next[thread] = index + 1;
    }
}

TEST(Log, CapturedLinesFromManyThreadsStayWhole) {
    ScopedLogCapture capture;
    write_from_threads(8, 500, 40);
    expect_whole_ordered_lines(capture.lines(), 8, 500, 40);
}

// Swaps standard error for a pipe while alive and collects what arrives.
class StderrToPipe {
  public:
    // Keeps a copy of the old standard error in saved_, puts the pipe's write end in its place and
    // closes the spare write end, so standard error then holds the only write end. The reader
    // thread appends everything it reads until read returns 0 (end of file) or an error.
    StderrToPipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end_ = ends[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                received_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    StderrToPipe(const StderrToPipe&) = delete;
    StderrToPipe& operator=(const StderrToPipe&) = delete;

    // Restores standard error if restore() was not called; saved_ is -1 once it has been.
    ~StderrToPipe() {
        if (saved_ >= 0) {
            restore();
        }
    }

    // Puts standard error back and returns the lines written meanwhile.
    std::vector<std::string> restore() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Marks the redirect as undone so the destructor does not restore it a second time.
        saved_ = -1;
        // dup2 above replaced the last write end of the pipe, so the reader sees end of file and
        // returns; joining before that would block forever.
        reader_.join();
        ::close(read_end_);
        std::vector<std::string> lines;
        std::istringstream stream(received_);
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        // The text must end with a newline, so the last line was not cut short.
        EXPECT_TRUE(received_.empty() || received_.back() == '\n');
        return lines;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::string received_;
};

TEST(Log, LinesWrittenToStderrFromManyThreadsStayWhole) {
    // Short lines fit one pipe write; long ones exceed PIPE_BUF and may be
    // written in parts, which must still not mix with other threads' lines.
    for (const std::size_t filler : {std::size_t{60}, std::size_t{20000}}) {
        // A new redirect for each filler size, so each pass reads only its own lines.
        StderrToPipe redirect;
        write_from_threads(6, 200, filler);
        expect_whole_ordered_lines(redirect.restore(), 6, 200, filler);
    }
}

}  // namespace
}  // namespace velmora
