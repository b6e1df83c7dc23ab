#pragma once

// The page's native microphone: at most one capture session at a time, each
// with its own capture thread that owns the input stream, and the microphone
// indicator in the tray while a confirmed capture runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/audio.hpp"
#include "shell/tray.hpp"
#include "support/guarded.hpp"
#include "support/queue.hpp"

namespace velmora::audio {

inline constexpr char cancelled_text[] = "capture cancelled";
inline constexpr char indicator_on_tooltip[] = "Velmora: microphone on";
inline constexpr char indicator_on_title[] = "\u25CF";
inline constexpr char release_line[] = "page stopped listening; releasing the microphone";

struct StopMessage {};

// One per start_capture; compared by identity.
struct CaptureSession {
    explicit CaptureSession(QueueSender<StopMessage> sender) : stop_sender(std::move(sender)) {}

    QueueSender<StopMessage> stop_sender;
    std::atomic<bool> stopped{false};
    std::atomic<bool> started{false};
};

// The current capture session, if any; it never holds a stopped one.
class AudioState {
  public:
    Guarded<std::shared_ptr<CaptureSession>>& current() { return current_; }

    // A confirmed capture runs; a poisoned lock counts as not.
    bool microphone_on();

  private:
    Guarded<std::shared_ptr<CaptureSession>> current_;
};

// What capture uses.
struct Context {
    Runtime& runtime;
    shell::MainThread& main_thread;
    AudioState& state;
    shell::AudioHost& host;
    shell::Tray& tray;
};

struct CaptureInfo {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 1;
};

shell::OrderedJson to_json(const CaptureInfo& info);

// The default input device without an id, else the first input device whose
// readable name equals the id byte for byte.
tl::expected<std::shared_ptr<shell::InputDevice>, std::string> select_device(
    shell::AudioHost& host, const std::optional<std::string>& device_id);

// Answers the CaptureInfo once the stream runs, or the error text.
tl::expected<shell::OrderedJson, shell::Json> start_capture(
    Context& context, std::optional<std::string> device_id,
    std::shared_ptr<shell::Channel> on_samples);

// Ends the current session, if any; never waits for its thread.
void stop_internal(AudioState& state);
void stop_capture(Context& context);
// The page-load reset's stop.
void stop_now(Context& context);

// Posts the indicator update to the main thread; it reads the state when it runs.
void sync_microphone_indicator(Context& context);

// The list_input_devices answer: an array of {id, label, isDefault}.
tl::expected<shell::OrderedJson, shell::Json> list_input_devices(Context& context);

}  // namespace velmora::audio
