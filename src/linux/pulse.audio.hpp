#pragma once

#include <memory>

#include "shell/audio.hpp"

namespace velmora::linux_shell {

// The audio host over the PulseAudio client library (PipeWire serves it too).
// Input devices are the server's sources other than the monitors of its
// outputs, in the server's order and named by their descriptions; the default
// input is the server's default source. A stream records at the source's own
// rate and channel count, as 16-bit signed when that is the source's format
// and as 32-bit float otherwise, in 10 ms fragments, and never follows its
// source elsewhere: a source that goes away fails the stream.
//
// Every query and stream shares one connection to the server, opened at the
// first query and again at the first one after the server dropped it; devices
// and streams keep the connection they came from alive. Stream handlers run on
// that connection's event thread.
std::shared_ptr<shell::AudioHost> make_pulse_audio_host();

}  // namespace velmora::linux_shell
