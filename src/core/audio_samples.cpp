/*
 * Turns input-stream callbacks into mono 32-bit float samples sent as little-endian bytes over a
 * page channel. data_handler_for picks a handler by sample format. The integer formats convert
 * through to_float first, and every path meets in send_mono_f32, which averages interleaved
 * channels with reduce_to_mono and serialises with little_endian_bytes. A failed send or a stream
 * error sets the shared stream_failed flag, which the capture thread's hold loop polls to release
 * the microphone.
 */
#include "core/audio_samples.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "support/log.hpp"

namespace velmora::audio {
namespace {

// Allocates a fresh vector on every callback, one float per input sample, each converted by
// sample_to_float.
template <class Sample>
std::vector<float> to_float(std::span<const Sample> samples) {
    std::vector<float> converted(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        converted[i] = sample_to_float(samples[i]);
    }
    return converted;
}

// The channel and flag are shared pointers, so the data handler and the error handler built for
// the same stream report to the same page channel and flag.
template <class Sample>
shell::DataHandler converting_handler(std::shared_ptr<shell::Channel> channel,
                                      std::shared_ptr<std::atomic<bool>> stream_failed,
                                      std::size_t channels) {
    return std::function<void(std::span<const Sample>)>(
        [channel = std::move(channel), stream_failed = std::move(stream_failed),
         channels](std::span<const Sample> samples) {
            auto converted = to_float(samples);
            send_mono_f32(*channel, *stream_failed, converted, channels);
        });
}

}  // namespace

// The output length rounds up, and a short last frame is still divided by the full channel count.
// Stereo input {1,3,5,7,9} gives {2,6,4.5}. A channel count of 0 or 1 copies the input unchanged.
std::vector<float> reduce_to_mono(std::span<const float> samples, std::size_t channels) {
    if (channels <= 1) {
        return {samples.begin(), samples.end()};
    }
    const auto divisor = static_cast<float>(channels);
    std::vector<float> mono((samples.size() + channels - 1) / channels);
    const float* frame = samples.data();
    std::size_t left = samples.size();
    for (float& out : mono) {
        std::size_t run = left < channels ? left : channels;
        float sum = 0.0F;
        for (std::size_t c = 0; c < run; ++c) {
            sum += frame[c];
        }
        out = sum / divisor;
        frame += run;
        left -= run;
    }
    return mono;
}

// Serialises each float as 4 bytes, low byte first. A little-endian host needs one memcpy, skipped
// when empty because data() may then be null. Elsewhere each bit pattern is split by shifting, so
// 1.0f (0x3F800000) becomes 00 00 80 3F.
std::vector<std::uint8_t> little_endian_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) {
            std::memcpy(bytes.data(), samples.data(), bytes.size());
        }
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto bits = std::bit_cast<std::uint32_t>(samples[i]);
            for (std::size_t b = 0; b < sizeof(float); ++b) {
                bytes[i * sizeof(float) + b] = static_cast<std::uint8_t>(bits >> (8 * b));
            }
        }
    }
    return bytes;
}

// Mono input is serialised as it is. A failed send only sets the flag; the relaxed store is enough
// because no other data is published through it.
void send_mono_f32(shell::Channel& channel, std::atomic<bool>& stream_failed,
                   std::span<const float> samples, std::size_t channels) {
    std::vector<std::uint8_t> bytes;
    if (channels > 1) {
        bytes = little_endian_bytes(reduce_to_mono(samples, channels));
    } else {
        bytes = little_endian_bytes(samples);
    }
    if (!channel.send_bytes(bytes)) {
        stream_failed.store(true, std::memory_order_relaxed);
    }
}

// Formats other than i16, u16 and f32 yield nullopt.
std::optional<shell::DataHandler> data_handler_for(shell::SampleFormat format,
                                                   std::shared_ptr<shell::Channel> channel,
                                                   std::shared_ptr<std::atomic<bool>> stream_failed,
                                                   std::size_t channels) {
    switch (format) {
        case shell::SampleFormat::i16:
            return converting_handler<std::int16_t>(std::move(channel), std::move(stream_failed),
                                                    channels);
        case shell::SampleFormat::u16:
            return converting_handler<std::uint16_t>(std::move(channel), std::move(stream_failed),
                                                     channels);
        case shell::SampleFormat::f32:
            return std::function<void(std::span<const float>)>(
                [channel = std::move(channel), stream_failed = std::move(stream_failed),
                 channels](std::span<const float> samples) {
                    send_mono_f32(*channel, *stream_failed, samples, channels);
                });
        default:
            return std::nullopt;
    }
}

// Logs the stream's description, tells the page with a fixed error message, and sets the flag
// whether or not that message could be sent.
shell::ErrorHandler error_handler_for(std::shared_ptr<shell::Channel> channel,
                                      std::shared_ptr<std::atomic<bool>> stream_failed) {
    return [channel = std::move(channel),
            stream_failed = std::move(stream_failed)](const shell::AudioError& error) {
        log_line(LogArea::audio, "input stream error: " + error.description);
        (void)channel->send_json(shell::Json{{"error", samples_error_text}});
        stream_failed->store(true, std::memory_order_relaxed);
    };
}

}  // namespace velmora::audio
