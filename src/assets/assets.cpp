/*
 * Serves the page and script embedded in the program as text views over their bytes. It also holds
 * one Brotli-compressed asset, the overlay page under "/dictation.html", which is decompressed
 * into a new string on each request. Any other key gives no asset and a compressed size of 0.
 * Decompression streams through a fixed buffer and gives nullopt when the decoder cannot be
 * created, reports an error, or the input is truncated or runs past the stream's end.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "assets/embedded_data.hpp"

namespace velmora::assets {
namespace {

constexpr std::string_view overlay_page_key = "/dictation.html";

// The view shares the bytes, so it stays valid only as long as the array it views.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::span<const std::uint8_t>> find_compressed(std::string_view key) {
    if (key == overlay_page_key) {
        return embedded::overlay_page_brotli;
    }
    return std::nullopt;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streaming, so the stored form alone decides the output and its size.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
    const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::string text;
    // Output grows by what each pass writes, so 10,000 bytes of output arrive as 4096, 4096 and
    // 1808.
    std::array<std::uint8_t, 4096> chunk{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left over after the end of the stream make the whole asset refused.
            return available_in == 0 ? std::optional(std::move(text)) : std::nullopt;
        }
        // All input is supplied at once, so needing more input means a truncated stream, and it is
        // refused like an error.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::string_view overlay_page() {
    return as_text(embedded::overlay_page);
}

std::string_view bridge_script() {
    return as_text(embedded::bridge_script);
}

std::optional<std::string> embedded_asset(std::string_view key) {
    const auto compressed = find_compressed(key);
    if (!compressed) {
        return std::nullopt;
    }
    return decompress(*compressed);
}

std::size_t embedded_asset_compressed_size(std::string_view key) {
    const auto compressed = find_compressed(key);
    return compressed ? compressed->size() : 0;
}

}  // namespace velmora::assets
