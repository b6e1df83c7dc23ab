// Parses the URL mix in urls.txt ("input" or "input<TAB>base" per line). Relative
// inputs parse their base each time, as Node's URL constructor does with a string.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

struct Input {
    std::string text;
    std::string base;
};

std::vector<Input> load_inputs() {
    const char* path = std::getenv("VELMORA_URL_BENCH_INPUTS");
    std::ifstream file(path != nullptr ? path : VELMORA_URL_BENCH_INPUTS);
    if (!file) {
        throw std::runtime_error("cannot open the URL bench inputs");
    }
    std::vector<Input> inputs;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) {
            continue;
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            inputs.push_back({line, {}});
        } else {
            inputs.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
    }
    return inputs;
}

void BM_ParseMix(benchmark::State& state) {
    const std::vector<Input> inputs = load_inputs();
    std::size_t total = 0;
    for (auto _ : state) {
        for (const Input& input : inputs) {
            if (input.base.empty()) {
                const auto url = velmora::url::parse(input.text);
                total += url ? url->href().size() : 0;
            } else {
                const auto base = velmora::url::parse(input.base);
                const auto url = velmora::url::parse(input.text, &*base);
                total += url ? url->href().size() : 0;
            }
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseMix);

// The app's own pages alone: the common case without IDNA or relative inputs.
void BM_ParseAppPage(benchmark::State& state) {
    const std::string input = "https://app.velmora.io/en-us/orgs/123/dictation?tab=history#top";
    for (auto _ : state) {
        auto url = velmora::url::parse(input);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAppPage);

}  // namespace
