#pragma once

// The transcript of a finished dictation, fetched again by native code from
// the service: the page only names the job, it never supplies the text.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/cookies.hpp"
#include "shell/https.hpp"
#include "support/clock.hpp"

namespace velmora::transcript {

inline constexpr char path_prefix[] = "/api/transcriptions/v1/dictation/";
inline constexpr char access_cookie[] = "access_token";
inline constexpr std::chrono::seconds request_timeout{15};
inline constexpr std::size_t body_limit = 128'000;
inline constexpr std::chrono::seconds clock_tolerance{5};
inline constexpr std::size_t max_characters = 20'000;

// What fetching a transcript uses: the main window's session and the network.
struct Context {
    shell::Windows& windows;
    const Clock& clock;
    shell::Cookies& cookies;
    shell::Https& https;
};

// The app origin's transcript URL for a job id already in canonical form.
std::string transcript_url(std::string_view canonical_id);

// Per line: trimmed, runs of spaces and tabs made one space; empty lines dropped.
std::string normalise(std::string_view text);

// The normalised text of an answer that is the completed job `expected_id`,
// created between 5 s before the arming and 5 s after `now`.
tl::expected<std::string, std::string> verified_text(
    const nlohmann::json& answer, std::string_view expected_id,
    std::chrono::system_clock::time_point armed_wall, std::chrono::system_clock::time_point now);

// Asks the service for the job with the main webview's access cookie and
// verifies the answer. Blocks; runs off the main thread.
tl::expected<std::string, std::string> fetch(const Context& context, std::string_view job_id,
                                             std::chrono::system_clock::time_point armed_wall);

}  // namespace velmora::transcript
