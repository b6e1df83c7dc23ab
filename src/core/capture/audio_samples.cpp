#include "core/capture/audio_samples.hpp"

#include <bit>
#include <memory>
#include <string>
#include <utility>

#include "support/log.hpp"

namespace velmora::audio {
namespace {

constexpr bool little_endian_host = std::endian::native == std::endian::little;

float as_float(float x) {
    return x;
}
float as_float(std::int16_t s) {
    return sample_to_float(s);
}
float as_float(std::uint16_t u) {
    return sample_to_float(u);
}

// Begins with the first sample rather than 0, so a frame of -0.0 stays -0.0.
template <class Sample>
float frame_sum(const Sample* frame, std::size_t count) {
    float sum = as_float(frame[0]);
    for (std::size_t c = 1; c < count; ++c) {
        sum += as_float(frame[c]);
    }
    return sum;
}

// Conversion and mono reduction in one pass into `mono`, which has room for
// one sample per frame, a short last frame included. The channel counts that
// microphones have are written out so that the compiler can vectorise them;
// the sums are the same, in the same order, as the general loop's.
template <class Sample>
void mono_floats(std::span<const Sample> samples, std::size_t channels, float* mono) {
    if (channels <= 1) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            mono[i] = as_float(samples[i]);
        }
        return;
    }
    const std::size_t frames = samples.size() / channels;
    const std::size_t tail = samples.size() % channels;
    const auto divisor = static_cast<float>(channels);
    const Sample* in = samples.data();
    if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i) {
            mono[i] = (as_float(in[2 * i]) + as_float(in[2 * i + 1])) / 2.0F;
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            mono[i] = frame_sum(in + i * channels, channels) / divisor;
        }
    }
    if (tail != 0) {
        mono[frames] = frame_sum(in + frames * channels, tail) / divisor;
    }
}

// Only big-endian hosts need the copy: elsewhere the floats are the bytes, and clang
// sees the copy unused.
[[maybe_unused]] std::vector<std::uint8_t> little_endian_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        for (std::size_t b = 0; b < sizeof(float); ++b) {
            bytes[i * sizeof(float) + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    return bytes;
}

std::size_t mono_count(std::size_t samples, std::size_t channels) {
    return channels <= 1 ? samples : (samples + channels - 1) / channels;
}

void send_floats(shell::Channel& channel, std::atomic<bool>& stream_failed,
                 std::span<const float> mono) {
    bool sent = false;
    if constexpr (little_endian_host) {
        sent = channel.send_bytes(
            {reinterpret_cast<const std::uint8_t*>(mono.data()), mono.size() * sizeof(float)});
    } else {
        sent = channel.send_bytes(little_endian_bytes(mono));
    }
    if (!sent) {
        stream_failed.store(true, std::memory_order_relaxed);
    }
}

// `mono` is the handler's own buffer, kept from one callback to the next: the
// stream calls its handler from one thread at a time, with buffers of about
// the same size, so after the first callback nothing is allocated here.
template <class Sample>
void send_converted(shell::Channel& channel, std::atomic<bool>& stream_failed,
                    std::span<const Sample> samples, std::size_t channels,
                    std::vector<float>& mono) {
    const std::size_t count = mono_count(samples.size(), channels);
    if (mono.size() < count) {
        mono.resize(count);
    }
    mono_floats(samples, channels, mono.data());
    send_floats(channel, stream_failed, {mono.data(), count});
}

template <class Sample>
shell::DataHandler converting_handler(std::shared_ptr<shell::Channel> channel,
                                      std::shared_ptr<std::atomic<bool>> stream_failed,
                                      std::size_t channels) {
    return std::function<void(std::span<const Sample>)>(
        [channel = std::move(channel), stream_failed = std::move(stream_failed), channels,
         mono = std::vector<float>()](std::span<const Sample> samples) mutable {
            send_converted(*channel, *stream_failed, samples, channels, mono);
        });
}

}  // namespace

std::vector<float> reduce_to_mono(std::span<const float> samples, std::size_t channels) {
    std::vector<float> mono(mono_count(samples.size(), channels));
    mono_floats(samples, channels, mono.data());
    return mono;
}

void send_mono_f32(shell::Channel& channel, std::atomic<bool>& stream_failed,
                   std::span<const float> samples, std::size_t channels, std::vector<float>& mono) {
    if (channels <= 1) {
        send_floats(channel, stream_failed, samples);
    } else {
        send_converted(channel, stream_failed, samples, channels, mono);
    }
}

shell::DataHandler data_handler_for(shell::SampleFormat format,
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
            break;
    }
    return std::function<void(std::span<const float>)>(
        [channel = std::move(channel), stream_failed = std::move(stream_failed), channels,
         mono = std::vector<float>()](std::span<const float> samples) mutable {
            send_mono_f32(*channel, *stream_failed, samples, channels, mono);
        });
}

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
