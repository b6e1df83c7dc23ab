/*
 * Tests the audio capture conversions: 16-bit signed and unsigned samples to float, averaging
 * interleaved channels down to mono, and the per-format handlers that send each callback's mono
 * floats as one little-endian byte message, together with the stream error handler.
 * CollectingChannel records what the handlers send; floats_of and expect_bits decode and compare
 * those bytes bit for bit, so signed zeros and NaNs are checked exactly. Each handler test shares
 * a failed flag with its handlers, which set it on a refused send or a stream error.
 */
#include "core/capture/audio_samples.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace velmora {
namespace {

using audio::reduce_to_mono;

// Keeps every message; refuses them all once `refuse` is set.
class CollectingChannel final : public shell::Channel {
  public:
    // The message is stored even when refused, so tests can count every attempted send.
    bool send_bytes(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        raw.emplace_back(bytes.begin(), bytes.end());
        return !refuse;
    }
    bool send_json(const shell::Json& message) override {
        std::lock_guard lock(mutex);
        json.push_back(message.dump());
        return !refuse;
    }

    // Guards raw and json across send calls.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> raw;
    std::vector<std::string> json;
    bool refuse = false;
};

std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
    // Trailing bytes that do not make a whole float are dropped.
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            // Byte b supplies bits 8b to 8b+7, so bytes are read little-endian: 00 00 C0 3E gives
            // 0x3EC00000, which is 0.375.
            bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
        }
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

// Compares bit patterns, so -0.0 and 0.0 differ and a NaN equals itself.
void expect_bits(const std::vector<float>& actual, const std::vector<float>& expected,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]),
                  std::bit_cast<std::uint32_t>(expected[i]))
            << what << " sample " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

TEST(SampleConversion, SixteenBitFormatsMapOntoMinusOneToJustBelowOne) {
    struct Case {
        int input;
        float expected;
    };
    // The expected values are the sample over 32768: 32767 gives 32767/32768 = 0.999969482421875,
    // and -32768 gives exactly -1.
    const Case signed_cases[] = {{-32768, -1.0F},
                                 {-16384, -0.5F},
                                 {-1, -0x1p-15F},
                                 {0, 0.0F},
                                 {1, 0x1p-15F},
                                 {16384, 0.5F},
                                 {32767, 0.999969482421875F}};
    for (const auto& c : signed_cases) {
        EXPECT_EQ(audio::sample_to_float(static_cast<std::int16_t>(c.input)), c.expected)
            << "i16 " << c.input;
    }
    // Unsigned samples are the signed ones shifted by 32768, so 32768 is silence and 0 is -1.
    const Case unsigned_cases[] = {
        {0, -1.0F},        {16384, -0.5F}, {32767, -0x1p-15F},         {32768, 0.0F},
        {32769, 0x1p-15F}, {49152, 0.5F},  {65535, 0.999969482421875F}};
    for (const auto& c : unsigned_cases) {
        EXPECT_EQ(audio::sample_to_float(static_cast<std::uint16_t>(c.input)), c.expected)
            << "u16 " << c.input;
    }
    // Every one of the 65536 values is exact: spacing 2^-15, none repeated.
    for (int s = -32768; s < 32767; ++s) {
        // s stops at 32766 so that s + 1 still fits in int16, and s + 32768 covers unsigned 0 to
        // 65534.
        EXPECT_EQ(audio::sample_to_float(static_cast<std::int16_t>(s + 1)) -
                      audio::sample_to_float(static_cast<std::int16_t>(s)),
                  0x1p-15F);
        EXPECT_EQ(audio::sample_to_float(static_cast<std::uint16_t>(s + 32768)),
                  audio::sample_to_float(static_cast<std::int16_t>(s)));
    }
}

TEST(MonoReduction, AveragesEachFrameInOrderAndDividesByTheChannelCount) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> samples;
        std::size_t channels;
        std::vector<float> mono;
    };
    // Each frame is summed left to right and divided by the channel count; a short last frame is
    // still divided by the full count, as if padded with silence, so {0.8} over 2 channels gives
    // 0.4. Negative zero survives only if the sum starts from the frame's first sample, because
    // 0.0 + -0.0 is +0.0.
    const Case cases[] = {
        {"stereo", {0.5F, 0.25F, -1.0F, 1.0F}, 2, {0.375F, 0.0F}},
        {"short last frame counts as silence", {0.5F, 0.5F, 0.8F}, 2, {0.5F, 0.4F}},
        {"mono unchanged", {0.1F, -0.7F, 1.5F}, 1, {0.1F, -0.7F, 1.5F}},
        {"no channel count unchanged", {0.1F, -0.7F}, 0, {0.1F, -0.7F}},
        {"empty", {}, 2, {}},
        {"float input is not clamped", {4.0F, 2.0F, -3.0F, -3.0F}, 2, {3.0F, -3.0F}},
        // 0.1+0.1+0.1 = 0.300000012 in single precision; divided by 3 it is 0.1
        // exactly, multiplied by 1/3 it is one step above.
        {"a division, not a multiplication", {0.1F, 0.1F, 0.1F}, 3, {0.1F}},
        // Summed in another order 1e8 - 1e8 + 1 would give 1/3.
        {"summed in order", {1e8F, 1.0F, -1e8F}, 3, {0.0F}},
        {"six channels, one short frame",
         {1, 2, 3, 4, 5, 6, 6, 6, 6},
         6,
         {21.0F / 6.0F, 18.0F / 6.0F}},
        {"negative zero stays negative",
         {-0.0F, -0.0F, -0.0F, -0.0F, -0.0F},
         2,
         {-0.0F, -0.0F, -0.0F}},
        {"negative zero, three channels", {-0.0F, -0.0F, -0.0F}, 3, {-0.0F}},
        {"a NaN stays in its frame", {nan, 1.0F, 0.5F, 0.5F}, 2, {nan, 0.5F}},
    };
    for (const auto& c : cases) {
        // expect_bits is what gives the negative-zero and NaN cases meaning: a plain float
        // comparison would accept 0.0 for -0.0 and reject NaN against NaN.
        expect_bits(reduce_to_mono(c.samples, c.channels), c.mono, c.what);
    }
}

TEST(SampleChannel, EachFormatSendsOneRawLittleEndianMessagePerBuffer) {
    auto channel = std::make_shared<CollectingChannel>();
    auto failed = std::make_shared<std::atomic<bool>>(false);

    // The last argument is the channel count; elements 0, 1 and 2 of the returned tuple are called
    // here with i16, u16 and f32 buffers respectively.
    auto i16 = audio::data_handler_for(shell::SampleFormat::i16, channel, failed, 2);
    auto u16 = audio::data_handler_for(shell::SampleFormat::u16, channel, failed, 2);
    auto f32 = audio::data_handler_for(shell::SampleFormat::f32, channel, failed, 1);
    // Frames (0.5, 0.25) give 0.375, (-1, 0.999969482421875) give -2^-16, and the short frame (0)
    // gives 0, so 12 bytes are sent.
    const std::int16_t i16_samples[] = {16384, 8192, -32768, 32767, 0};
    // 49152 and 40960 are 0.5 and 0.25; 0 and 65535 are -1 and 0.999969482421875, the same values
    // as the signed buffer's first two frames.
    const std::uint16_t u16_samples[] = {49152, 40960, 0, 65535};
    const float f32_samples[] = {0.5F, -2.5F};
    std::get<0>(i16)(i16_samples);
    std::get<1>(u16)(u16_samples);
    std::get<2>(f32)(f32_samples);
    // An empty buffer still produces one message, with no bytes in it.
    std::get<2>(f32)({});

    ASSERT_EQ(channel->raw.size(), 4U);
    // (-1 + 0.999969482421875) / 2 = -2^-16: 0xb7800000.
    EXPECT_EQ(channel->raw[0], (std::vector<std::uint8_t>{0x00, 0x00, 0xc0, 0x3e, 0x00, 0x00, 0x80,
                                                          0xb7, 0x00, 0x00, 0x00, 0x00}));
    expect_bits(floats_of(channel->raw[1]), {0.375F, -0x1p-16F}, "u16 stereo");
    expect_bits(floats_of(channel->raw[2]), {0.5F, -2.5F}, "f32 mono");
    EXPECT_TRUE(channel->raw[3].empty());
    // The data handlers send only raw bytes, never JSON.
    EXPECT_TRUE(channel->json.empty());
    EXPECT_FALSE(failed->load());
}

// A handler keeps its reduction buffer between callbacks: each message must
// still carry exactly its own buffer's samples, whatever came before it.
TEST(SampleChannel, BuffersOfChangingSizeEachGiveExactlyTheirOwnSamples) {
    auto channel = std::make_shared<CollectingChannel>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto i16 = audio::data_handler_for(shell::SampleFormat::i16, channel, failed, 2);
    auto f32 = audio::data_handler_for(shell::SampleFormat::f32, channel, failed, 2);
    // Buffers shrink, grow and go empty in turn: {8192, 0} after a six-sample buffer must give
    // only 0.125, with nothing carried over from before.
    const std::vector<std::vector<std::int16_t>> i16_buffers = {
        {16384, 16384, 8192, 8192, -32768, -32768}, {8192, 0}, {}, {0, 0, 16384}};
    const std::vector<std::vector<float>> f32_buffers = {
        {0.5F, 0.5F, 0.25F, 0.25F, 1.0F, 1.0F, 0.75F, 0.75F}, {-1.0F}, {}, {0.5F, 0.25F}};
    const std::vector<std::vector<float>> i16_mono = {
        {0.5F, 0.25F, -1.0F}, {0.125F}, {}, {0.0F, 0.25F}};
    const std::vector<std::vector<float>> f32_mono = {
        {0.5F, 0.25F, 1.0F, 0.75F}, {-0.5F}, {}, {0.375F}};
    for (const auto& buffer : i16_buffers) {
        std::get<0>(i16)(buffer);
    }
    for (const auto& buffer : f32_buffers) {
        std::get<2>(f32)(buffer);
    }
    // The first four messages are i16 because every i16 buffer is sent before any f32 buffer.
    ASSERT_EQ(channel->raw.size(), 8U);
    for (std::size_t i = 0; i < 4; ++i) {
        expect_bits(floats_of(channel->raw[i]), i16_mono[i], "i16 buffer " + std::to_string(i));
        expect_bits(floats_of(channel->raw[4 + i]), f32_mono[i], "f32 buffer " + std::to_string(i));
    }
}

TEST(SampleChannel, AFailedSendMarksTheStreamFailedSilentlyAndTheNextBufferStillGoes) {
    ScopedLogCapture log;
    auto channel = std::make_shared<CollectingChannel>();
    channel->refuse = true;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto handler = audio::data_handler_for(shell::SampleFormat::f32, channel, failed, 2);
    const float samples[] = {0.5F, 0.5F};
    std::get<2>(handler)(samples);
    EXPECT_TRUE(failed->load());
    // Sending goes on after the flag is set, so raw holds both attempts.
    std::get<2>(handler)(samples);
    EXPECT_EQ(channel->raw.size(), 2U);
    // A refused send is not logged, unlike the stream errors in the next test.
    EXPECT_TRUE(log.lines().empty());
}

TEST(SampleChannel, EveryStreamErrorIsLoggedAndToldToThePage) {
    ScopedLogCapture log;
    auto channel = std::make_shared<CollectingChannel>();
    channel->refuse = true;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto on_error = audio::error_handler_for(channel, failed);
    on_error(shell::device_not_available());
    on_error(shell::backend_error("Connection terminated"));
    EXPECT_TRUE(failed->load());
    // The page gets the same message for each error even though the channel refuses it, while the
    // log keeps each error's own description.
    EXPECT_EQ(channel->json, (std::vector<std::string>{
                                 R"({"error":"Native microphone disconnected or failed"})",
                                 R"({"error":"Native microphone disconnected or failed"})"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[audio] input stream error: The requested device is no longer available. For "
                  "example, it has been unplugged.",
                  "[audio] input stream error: A backend-specific error has occurred: Connection "
                  "terminated"}));
}

}  // namespace
}  // namespace velmora
