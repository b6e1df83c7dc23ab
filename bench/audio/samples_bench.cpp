// Conversion, mono reduction and the byte message of one audio callback, per
// device format and channel count, beside memcpy of the same input bytes.
// Run: build/bench/audio/samples_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/capture/audio_samples.hpp"

namespace {

using velmora::shell::SampleFormat;

// Takes every message and keeps nothing but a checksum, so no work is skipped.
class NullChannel final : public velmora::shell::Channel {
  public:
    // Reads only the middle byte of each message into sum, so the bytes must exist without copying
    // them; an empty message adds nothing. Returning true reports every send as delivered.
    bool send_bytes(std::span<const std::uint8_t> bytes) override {
        sum += bytes.empty() ? 0 : bytes[bytes.size() / 2];
        return true;
    }
    bool send_json(const velmora::shell::Json&) override { return true; }
    // Wraps on overflow, which does not matter because the value is only handed to DoNotOptimize.
    std::uint64_t sum = 0;
};

// The seed is fixed at 7, so every run and every shape gets the same samples. Floats are uniform
// in [-1, 1). Integer types take each 32-bit draw narrowed to the sample type, so they span the
// full 16-bit range.
template <class Sample>
std::vector<Sample> noise(std::size_t count) {
    std::mt19937 random(7);
    std::vector<Sample> samples(count);
    for (auto& sample : samples) {
        if constexpr (std::is_same_v<Sample, float>) {
            sample = std::uniform_real_distribution<float>(-1.0F, 1.0F)(random);
        } else {
            sample = static_cast<Sample>(random());
        }
    }
    return samples;
}

// range(0) is the channel count and range(1) the frame count. The input holds frames × channels
// interleaved samples, and each iteration hands the whole buffer to the handler as one callback.
template <class Sample>
void convert(benchmark::State& state, SampleFormat format) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    auto input = noise<Sample>(frames * channels);
    auto channel = std::make_shared<NullChannel>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto handler = velmora::audio::data_handler_for(format, channel, failed, channels);
    // std::get throws std::bad_variant_access unless the handler made for this format takes spans
    // of Sample, so format and Sample must agree as in i16, u16 and f32.
    auto& call = std::get<std::function<void(std::span<const Sample>)>>(handler);
    for (auto _ : state) {
        call(input);
        benchmark::DoNotOptimize(channel->sum);
    }
    // Items are samples and bytes are input bytes, the same units copy reports. For example, 2
    // channels × 480 frames of int16 gives 960 items and 1920 bytes per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * input.size() * sizeof(Sample)));
}

// The baseline copies the same count and bytes as convert. ClobberMemory makes the copied output
// count as observed, so the memcpy is not dropped.
template <class Sample>
void copy(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0) * state.range(1));
    auto input = noise<Sample>(count);
    std::vector<Sample> output(count);
    for (auto _ : state) {
        std::memcpy(output.data(), input.data(), count * sizeof(Sample));
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * sizeof(Sample)));
}

void i16(benchmark::State& state) {
    convert<std::int16_t>(state, SampleFormat::i16);
}
void u16(benchmark::State& state) {
    convert<std::uint16_t>(state, SampleFormat::u16);
}
void f32(benchmark::State& state) {
    convert<float>(state, SampleFormat::f32);
}

// Channels, then frames: one 10 ms callback at 48 kHz, and a 100 ms one.
void shapes(benchmark::internal::Benchmark* bench) {
    // Four shapes in this order: (1, 480), (1, 4800), (2, 480), (2, 4800).
    for (int channels : {1, 2}) {
        for (int frames : {480, 4800}) {
            bench->Args({channels, frames});
        }
    }
}

// Each format is registered beside the memcpy of its own sample type, over the same shapes, so the
// two rows compare directly.
BENCHMARK(i16)->Apply(shapes);
BENCHMARK(copy<std::int16_t>)->Apply(shapes);
BENCHMARK(u16)->Apply(shapes);
BENCHMARK(copy<std::uint16_t>)->Apply(shapes);
BENCHMARK(f32)->Apply(shapes);
BENCHMARK(copy<float>)->Apply(shapes);

}  // namespace
