// The real program (shell, command permissions, page policy, dispatcher) with
// stand-in command bodies, for end-to-end tests and benchmarks of the page
// command path. Every body call and every failed channel send is one stderr
// line starting with "probe: ", which the tests read.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/commands/commands.hpp"
#include "program/run.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::probe {
namespace {

using shell::Json;

// A big-endian host fails to build here rather than sending samples in the other byte order.
static_assert(std::endian::native == std::endian::little,
              "samples are sent as the host stores them");

// 10 ms of 48 kHz mono float32, the size of one real capture message.
constexpr std::size_t samples_per_message = 480;
// 480 × 4 = 1920 bytes per message; the "sizes" stream sends 1919, 1920 and 1921 around this size.
constexpr std::size_t message_bytes = samples_per_message * sizeof(float);
constexpr auto audio_period = std::chrono::milliseconds(10);
// With the 10 ms period this is 6000 × 10 ms = 60 s of sends before an until-gone stream gives up.
constexpr std::uint64_t until_gone_limit = 6000;
// Text that must survive JSON in a script: non-ASCII, a JS line terminator,
// a closing script tag, quotes, a backslash and an astral character.
constexpr char tricky_text[] = "é – \u2028 </script> \"q\" \\ 😀";

// Keeps log lines short: text over 60 bytes becomes its first 60 bytes plus its full length, e.g.
// a 100-byte id logs as 60 bytes then "...(100 bytes)".
std::string shortened(std::string_view text) {
    constexpr std::size_t shown = 60;
    if (text.size() <= shown) {
        return std::string(text);
    }
    return std::string(text.substr(0, shown)) + "...(" + std::to_string(text.size()) + " bytes)";
}

// Writes the single "probe: call COMMAND DETAIL" line for a body call; an empty detail leaves only
// the command name.
void log_call(std::string_view command, std::string_view detail = {}) {
    std::string line = "probe: call " + std::string(command);
    if (!detail.empty()) {
        line += " " + shortened(detail);
    }
    log_plain_line(line);
}

std::int64_t wall_clock_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds fold into one microsecond count, e.g. tv_sec 2 and tv_nsec 500000
    // give 2000500.
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// Sample i of message k is (k mod 4096) + i/512: exact in float32, so the page
// can check every sample bit for bit. A stamped message carries the send time
// (CLOCK_REALTIME, microseconds, int64) in its first 8 bytes.
std::vector<std::uint8_t> audio_message(std::uint64_t k, bool stamped) {
    std::vector<std::uint8_t> bytes(message_bytes);
    for (std::size_t i = 0; i < samples_per_message; ++i) {
        // For k = 4097 and i = 256 this is 1 + 0.5 = 1.5; k wraps at 4096 and i/512 stays below 1,
        // so every value needs few enough significant bits to be exact.
        float sample = static_cast<float>(k % 4096) + static_cast<float>(i) / 512.0F;
        std::memcpy(bytes.data() + i * sizeof(float), &sample, sizeof(float));
    }
    if (stamped) {
        auto now = wall_clock_microseconds();
        // The stamp overwrites the first two samples, so a checker must skip them in stamped
        // messages.
        std::memcpy(bytes.data(), &now, sizeof(now));
    }
    return bytes;
}

// Byte j of a message of n bytes in the "sizes" stream.
std::vector<std::uint8_t> sized_message(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t j = 0; j < n; ++j) {
        // The pattern depends on n as well as j, so messages of different sizes differ from their
        // first byte; n = 3 gives 3, 10, 17.
        bytes[j] = static_cast<std::uint8_t>((j * 7 + n) & 0xFF);
    }
    return bytes;
}

// audio_rate and until_gone pace their sends on the 10 ms period; the other modes send back to
// back.
enum class Mode { bytes, json, mixed, sizes, audio_rate, burst, until_gone };

struct Stream {
    Mode mode;
    // Messages to send: already converted from seconds for audio_rate, the cap for until_gone,
    // unused for sizes.
    std::uint64_t count = 0;
    std::string device;
};

// The device id names the stream: "bytes:N", "json:N", "mixed:N", "sizes",
// "audio-rate:Ss", "burst:N" or "until-gone".
std::optional<Stream> parse_stream(const std::string& device) {
    // Without a colon, substr(0, npos) makes the whole id the kind and count stays 0.
    auto colon = device.find(':');
    std::string kind = device.substr(0, colon);
    std::uint64_t count = 0;
    if (colon != std::string::npos) {
        std::string number = device.substr(colon + 1);
        // Only audio-rate takes a trailing "s", so "bytes:5s" fails the digit check.
        if (kind == "audio-rate" && !number.empty() && number.back() == 's') {
            number.pop_back();
        }
        // At most nine digits keeps stoull from throwing and count * 100 far from overflow; an
        // empty or signed number is refused.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
            number.size() > 9) {
            return std::nullopt;
        }
        count = std::stoull(number);
    }
    const std::pair<std::string_view, Mode> counted[] = {{"bytes", Mode::bytes},
                                                         {"json", Mode::json},
                                                         {"mixed", Mode::mixed},
                                                         {"audio-rate", Mode::audio_rate},
                                                         {"burst", Mode::burst}};
    for (const auto& [name, mode] : counted) {
        // Counted kinds need the colon, so a bare "bytes" is refused rather than sending zero
        // messages.
        if (kind == name && colon != std::string::npos) {
            // Seconds become messages at 100 per second, e.g. "audio-rate:2s" gives 200 messages.
            auto messages = mode == Mode::audio_rate ? count * 100 : count;
            return Stream{mode, messages, device};
        }
    }
    // "sizes" and "until-gone" take no count; "sizes:3" or an empty id falls through to nullopt.
    if (colon == std::string::npos && kind == "sizes") {
        return Stream{Mode::sizes, 0, device};
    }
    if (colon == std::string::npos && kind == "until-gone") {
        return Stream{Mode::until_gone, until_gone_limit, device};
    }
    return std::nullopt;
}

Json json_message(std::uint64_t k, const std::string& device) {
    return Json{{"seq", k}, {"device", device}, {"text", tricky_text}};
}

// Runs on its own thread and sends one stream over the channel, ending early at the first failed
// send or once a stop is requested; a finished stream of any mode but until_gone ends with a JSON
// "done" message holding the count and elapsed seconds.
void stream_samples(const std::stop_token& stop, const Stream& stream,
                    const std::shared_ptr<shell::Channel>& channel) {
    std::uint64_t sent = 0;
    // Counts successful sends and logs a failure with the count so far; returning false ends each
    // loop, and a stop request takes effect only after the send in flight.
    auto deliver = [&](bool delivered) {
        if (delivered) {
            ++sent;
        } else {
            log_plain_line("probe: stream " + stream.device + " send failed after " +
                           std::to_string(sent) + " sends");
        }
        return delivered && !stop.stop_requested();
    };
    // next starts at the start time, so the paced modes send their first message at once and later
    // ones at fixed 10 ms steps from it; one late send does not delay those after it.
    auto started = std::chrono::steady_clock::now();
    auto next = started;
    // Each size goes out once, in this order, from an empty message up to 1 << 20 bytes.
    static constexpr std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 1919, 1920, 1921, 65536, 1 << 20};
    switch (stream.mode) {
        case Mode::bytes:
        case Mode::json:
        case Mode::mixed:
            for (std::uint64_t k = 0; k < stream.count; ++k) {
                // In mixed mode even k go as bytes and odd k as JSON, so "mixed:4" sends bytes,
                // JSON, bytes, JSON.
                bool as_bytes =
                    stream.mode == Mode::bytes || (stream.mode == Mode::mixed && k % 2 == 0);
                if (!deliver(as_bytes ? channel->send_bytes(audio_message(k, false))
                                      : channel->send_json(json_message(k, stream.device)))) {
                    return;
                }
            }
            break;
        case Mode::sizes:
            for (auto n : sizes) {
                if (!deliver(channel->send_bytes(sized_message(n)))) {
                    return;
                }
            }
            break;
        case Mode::burst:
            for (std::uint64_t k = 0; k < stream.count; ++k) {
                if (!deliver(channel->send_bytes(audio_message(k, true)))) {
                    return;
                }
            }
            break;
        case Mode::audio_rate:
            for (std::uint64_t k = 0; k < stream.count; ++k) {
                std::this_thread::sleep_until(next);
                next += audio_period;
                if (!deliver(channel->send_bytes(audio_message(k, true)))) {
                    return;
                }
            }
            break;
        case Mode::until_gone:
            for (std::uint64_t k = 0; k < stream.count; ++k) {
                std::this_thread::sleep_until(next);
                next += audio_period;
                // Sends small JSON until a send fails or a stop is requested, up to the
                // 6000-message cap.
                if (!deliver(channel->send_json(Json{{"seq", k}}))) {
                    return;
                }
            }
            // Reached only when every send succeeded; this mode sends no "done" message.
            log_plain_line("probe: stream " + stream.device + " never failed");
            return;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    log_plain_line("probe: stream " + stream.device + " sent " + std::to_string(sent) +
                   " messages");
    // The closing message goes through deliver too, so its failure is logged like any other.
    deliver(channel->send_json(Json{{"done", true}, {"sent", sent}, {"seconds", took.count()}}));
}

// The sending threads, stopped and joined when the program ends.
class Streams {
  public:
    // Each call adds a thread that starts sending at once; the stream and channel are moved into
    // the lambda, so the thread owns them.
    void start(Stream stream, std::shared_ptr<shell::Channel> channel) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([stream = std::move(stream),
                               channel = std::move(channel)](const std::stop_token& stop) {
            stream_samples(stop, stream, channel);
        });
    }

  private:
    // Guards threads_, which every start call changes.
    std::mutex mutex_;
    // Each jthread hands its stop_token to the lambda; destroying the vector requests stop on each
    // thread and joins it.
    std::vector<std::jthread> threads_;
};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// once, and "job-1" gives 5.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

commands::CommandBodies make_bodies(Streams& streams, Runtime& runtime) {
    commands::CommandBodies bodies;
    // Echoes the provider and email back, with JSON null for a missing email.
    bodies.begin_native_auth = [](commands::BeginNativeAuthArgs args) -> commands::AsyncResult {
        log_call("begin_native_auth", args.provider);
        return Json{{"provider", args.provider},
                    {"email", args.email ? Json(*args.email) : Json(nullptr)}};
    };
    bodies.configure_dictation =
        [](const commands::ConfigureDictationArgs& args) -> commands::SyncResult {
        log_call("configure_dictation", args.shortcut.value_or(""));
        return {};
    };
    bodies.report_dictation_phase =
        [](commands::ReportDictationPhaseArgs args) -> commands::SyncResult {
        log_call("report_dictation_phase", args.phase);
        // Only the phase "fail" is refused; its error echoes the arguments as compact JSON so they
        // can be checked.
        if (args.phase == "fail") {
            Json echo{{"phase", args.phase},
                      {"label", args.label},
                      {"code", args.code ? Json(*args.code) : Json(nullptr)}};
            return tl::unexpected("report refused: " + echo.dump());
        }
        return {};
    };
    bodies.stop_capture = []() -> commands::SyncResult {
        log_call("stop_capture");
        return {};
    };
    bodies.list_input_devices = []() -> commands::AsyncResult {
        log_call("list_input_devices");
        return Json{{"devices",
                     {{{"id", "mic-1"}, {"name", "Test Microphone"}, {"default", true}},
                      {{"id", "mic-2"}, {"name", "Micro « USB »"}, {"default", false}}}}};
    };
    bodies.paste_dictation =
        [&runtime](const commands::PasteDictationArgs& args) -> commands::AsyncResult {
        log_call("paste_dictation", args.job_id);
        if (args.job_id == "stuck") {
            // Blocking work that never looks at the runtime's stop: quitting must not wait for it.
            (void)runtime.spawn_blocking([] { std::this_thread::sleep_for(std::chrono::hours(1)); })
                .join();
        }
        if (args.job_id == "job-error") {
            return tl::unexpected(
                Json{{"code", "not_armed"}, {"message", "the dictation document changed"}});
        }
        if (args.job_id == "slow") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return Json{{"characters", code_points(args.job_id)}};
    };
    bodies.start_capture = [&streams](commands::StartCaptureArgs args) -> commands::AsyncResult {
        // A missing device id becomes "", which parse_stream refuses.
        auto device = args.device_id.value_or("");
        log_call("start_capture", device);
        auto stream = parse_stream(device);
        if (!stream) {
            return tl::unexpected(
                Json{{"code", "device"}, {"message", "no such input device: " + device}});
        }
        // The thread starts before this returns, so samples may reach the page before the
        // command's own result.
        streams.start(*std::move(stream), std::move(args.on_samples));
        return Json{{"sampleRate", 48000}, {"channels", 1}};
    };
    return bodies;
}

}  // namespace
}  // namespace velmora::probe

// Runs the shipped program with only the command bodies replaced; streams lives in main, so its
// threads are stopped and joined after run returns.
int main(int argc, char** argv) {
    velmora::probe::Streams streams;
    auto parts = velmora::shipped_parts();
    parts.bodies = [&streams](velmora::shell::App& app, velmora::startup::Features&) {
        return velmora::probe::make_bodies(streams, app.runtime());
    };
    return velmora::run(argc, argv, std::move(parts));
}
