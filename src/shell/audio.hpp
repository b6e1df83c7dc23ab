#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace velmora::shell {

// The sample formats an input stream delivers, one data handler each.
enum class SampleFormat { i16, u16, f32 };

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::f32;
};

// A failure of the audio system, with the text the page and the log see.
struct AudioError {
    std::string description;
};

inline AudioError device_not_available() {
    return {"The requested device is no longer available. For example, it has been unplugged."};
}

inline AudioError backend_error(std::string_view text) {
    return {"A backend-specific error has occurred: " + std::string(text)};
}

// Interleaved samples of one buffer, in the stream's format; called on the
// audio system's thread.
using DataHandler = std::variant<std::function<void(std::span<const std::int16_t>)>,
                                 std::function<void(std::span<const std::uint16_t>)>,
                                 std::function<void(std::span<const float>)>>;
using ErrorHandler = std::function<void(const AudioError&)>;

// A built input stream; destroying it stops capture and frees the device. It is
// started and destroyed on the thread that built it.
class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual tl::expected<void, AudioError> play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    // None when the name cannot be read.
    virtual std::optional<std::string> name() const = 0;
    virtual tl::expected<InputConfig, AudioError> default_input_config() const = 0;
    virtual tl::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
        const InputConfig& config, DataHandler on_data, ErrorHandler on_error) = 0;
};

// The system's audio host. Calls block, so they are made off the main thread.
class AudioHost {
  public:
    virtual ~AudioHost() = default;
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;
    // Devices that can capture, in the host's order.
    virtual tl::expected<std::vector<std::shared_ptr<InputDevice>>, AudioError> input_devices() = 0;
};

}  // namespace velmora::shell
