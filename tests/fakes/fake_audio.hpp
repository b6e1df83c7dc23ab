/*
 * A scripted audio input for tests. Each FakeInputDevice owns one Shared block; build_input_stream
 * stores the caller's data and error handlers in it and returns a FakeInputStream pointing at the
 * same block, so a test holding `device->stream` can call on_data or on_error as if audio arrived.
 * Errors set on the host, device or stream make enumeration, configuration, building or playing
 * fail.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/audio.hpp"

namespace velmora::testing {

// A built stream keeps its handlers, so a test can play buffers and errors into it.
class FakeInputStream final : public shell::InputStream {
  public:
    // Held by both the device and its streams, so a test can still read `playing` and `released`
    // after the stream is destroyed.
    struct Shared {
        std::mutex mutex;
        shell::DataHandler on_data;
        shell::ErrorHandler on_error;
        bool playing = false;
        bool released = false;
    };

    explicit FakeInputStream(std::shared_ptr<Shared> shared,
                             std::optional<shell::AudioError> play_error)
        : shared_(std::move(shared)), play_error_(std::move(play_error)) {}
    FakeInputStream(const FakeInputStream&) = delete;
    FakeInputStream& operator=(const FakeInputStream&) = delete;
    // Marks the block released and stopped, which lets a test tell that the code under test
    // dropped its stream.
    ~FakeInputStream() override {
        std::lock_guard lock(shared_->mutex);
        shared_->released = true;
        shared_->playing = false;
    }

    // A configured play_error returns before the lock is taken, so a failed play leaves `playing`
    // as it was.
    tl::expected<void, shell::AudioError> play() override {
        if (play_error_) {
            return tl::unexpected(*play_error_);
        }
        std::lock_guard lock(shared_->mutex);
        shared_->playing = true;
        return {};
    }

  private:
    std::shared_ptr<Shared> shared_;
    std::optional<shell::AudioError> play_error_;
};

class FakeInputDevice final : public shell::InputDevice {
  public:
    FakeInputDevice(std::optional<std::string> device_name, shell::InputConfig device_config)
        : config(device_config), device_name_(std::move(device_name)) {}

    std::optional<std::string> name() const override { return device_name_; }

    tl::expected<shell::InputConfig, shell::AudioError> default_input_config() const override {
        if (config_error) {
            return tl::unexpected(*config_error);
        }
        return config;
    }

    tl::expected<std::unique_ptr<shell::InputStream>, shell::AudioError> build_input_stream(
        const shell::InputConfig&, shell::DataHandler on_data,
        shell::ErrorHandler on_error) override {
        // On a build error no handlers are stored, so the block keeps those of any earlier build.
        if (build_error) {
            return tl::unexpected(*build_error);
        }
        {
            std::lock_guard lock(stream->mutex);
            stream->on_data = std::move(on_data);
            stream->on_error = std::move(on_error);
            stream->released = false;
        }
        return std::make_unique<FakeInputStream>(stream, play_error);
    }

    shell::InputConfig config;
    std::optional<shell::AudioError> config_error;
    std::optional<shell::AudioError> build_error;
    std::optional<shell::AudioError> play_error;
    std::shared_ptr<FakeInputStream::Shared> stream = std::make_shared<FakeInputStream::Shared>();

  private:
    std::optional<std::string> device_name_;
};

class FakeAudioHost final : public shell::AudioHost {
  public:
    // Independent of `devices`; it can be null or a device not in that list.
    std::shared_ptr<shell::InputDevice> default_input_device() override { return default_device; }

    tl::expected<std::vector<std::shared_ptr<shell::InputDevice>>, shell::AudioError>
    input_devices() override {
        if (enumeration_error) {
            return tl::unexpected(*enumeration_error);
        }
        // Converts to base-class pointers in a fresh vector on each call.
        return std::vector<std::shared_ptr<shell::InputDevice>>(devices.begin(), devices.end());
    }

    std::vector<std::shared_ptr<FakeInputDevice>> devices;
    std::shared_ptr<FakeInputDevice> default_device;
    std::optional<shell::AudioError> enumeration_error;
};

}  // namespace velmora::testing
