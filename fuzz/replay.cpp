// Runs a fuzz target's entry point once on every file of the corpus folders (or
// files) it is given, so the default build checks each target without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& place) {
    std::error_code error;
    if (!fs::is_directory(place, error)) {
        return {place};
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(place)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Input {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// In a buffer of exactly the file's size, so that ASan sees a read past its end.
std::optional<Input> read_input(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    std::ifstream stream(file, std::ios::binary);
    if (error || !stream) {
        return std::nullopt;
    }
    Input input{std::make_unique<std::uint8_t[]>(size), size};
    if (!stream.read(reinterpret_cast<char*>(input.bytes.get()),
                     static_cast<std::streamsize>(size))) {
        return std::nullopt;
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        auto found = inputs_in(argv[i]);
        files.insert(files.end(), found.begin(), found.end());
    }
    if (files.empty()) {
        std::fprintf(stderr, "no corpus inputs given\n");
        return 1;
    }
    for (const auto& file : files) {
        auto input = read_input(file);
        if (!input) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        // Named first: a broken property aborts inside the call.
        std::fprintf(stderr, "%s\n", file.filename().c_str());
        LLVMFuzzerTestOneInput(input->bytes.get(), input->size);
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
