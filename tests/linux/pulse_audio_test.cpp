#include <gtest/gtest.h>

#include <cstdlib>

#include "linux/pulse.audio.hpp"

namespace velmora::linux_shell {
namespace {

// Nothing listens there: every call must come back at once with the server's
// own reason, never hang or spawn a server of its own.
TEST(PulseAudioHost, WithoutAServerEveryCallFailsWithTheAudioSystemsError) {
    ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/velmora-test/native", 1), 0);
    const std::string refused = "A backend-specific error has occurred: Connection refused";
    auto host = make_pulse_audio_host();

    auto devices = host->input_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().description, refused);

    auto device = host->default_input_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), std::nullopt);
    auto config = device->default_input_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().description, refused);
    auto stream = device->build_input_stream({1, 48000, shell::SampleFormat::f32}, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().description, refused);
}

}  // namespace
}  // namespace velmora::linux_shell
