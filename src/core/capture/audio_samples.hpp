#pragma once

// What the input stream's handlers do with each buffer: convert it to 32-bit
// float, reduce it to mono and send it to the page as raw little-endian bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shell/audio.hpp"
#include "shell/invocation.hpp"

namespace velmora::audio {

inline constexpr char samples_error_text[] = "Native microphone disconnected or failed";

// s / 32768 and (u - 32768) / 32768, exact in single precision.
inline float sample_to_float(std::int16_t s) {
    return static_cast<float>(s) * 0x1p-15F;
}
inline float sample_to_float(std::uint16_t u) {
    return (static_cast<float>(u) + -32768.0F) * 0x1p-15F;
}

// One sample per frame of `channels` interleaved samples: their sum divided by
// the channel count; a short last frame counts its missing channels as silence.
// Zero or one channel leaves the samples as they are.
std::vector<float> reduce_to_mono(std::span<const float> samples, std::size_t channels);

// Sends one buffer as one raw message; a failed send marks the stream failed.
// Several channels are reduced into `mono`, which the caller keeps from one
// callback to the next so that a running stream allocates nothing here.
void send_mono_f32(shell::Channel& channel, std::atomic<bool>& stream_failed,
                   std::span<const float> samples, std::size_t channels, std::vector<float>& mono);

// The data handler for a device format.
shell::DataHandler data_handler_for(shell::SampleFormat format,
                                    std::shared_ptr<shell::Channel> channel,
                                    std::shared_ptr<std::atomic<bool>> stream_failed,
                                    std::size_t channels);

// Logs the error, tells the page and marks the stream failed.
shell::ErrorHandler error_handler_for(std::shared_ptr<shell::Channel> channel,
                                      std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace velmora::audio
