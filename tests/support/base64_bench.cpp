// Encoding speed of the payload sizes the audio path sends: 10 ms of 48 kHz
// float samples, mono and stereo, and a large buffer for throughput.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/base64.hpp"

namespace {

std::vector<std::uint8_t> sample_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return bytes;
}

void encode_standard(benchmark::State& state) {
    const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::base64_encode(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(encode_standard)->Arg(1920)->Arg(3840)->Arg(1 << 20);

void decode_standard(benchmark::State& state) {
    const auto text =
        velmora::base64_encode(sample_bytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::base64_decode(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(decode_standard)->Arg(3840);

}  // namespace

BENCHMARK_MAIN();
