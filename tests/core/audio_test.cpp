/*
 * Tests the microphone capture commands (start_capture, stop_capture, stop_internal,
 * list_input_devices and the main window's page-load reset) against fake hosts, devices, tray and
 * page channel. The Capture fixture builds one audio::Context over a SwitchedHost, so a test can
 * swap in a ListHost of HeldDevice wrappers while captures run. It also uses a QueuedMainApp, so
 * main-thread jobs such as tray indicator updates take effect only when the test drains them.
 * HeldDevice and PendingStart together park a start on its own thread inside device configuration
 * or stream play. The test can then act on the shared AudioState, open the release gate and read
 * the start's answer.
 */
#include "core/capture/audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "core/window/main_window.hpp"
#include "core/window/tray.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "fakes/gate.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using audio::AudioState;
using testing::FakeAudioHost;
using testing::FakeInputDevice;
using Gate = testing::Gate<30>;

// Main-thread jobs wait until the test runs them, on the test's thread.
class QueuedMainApp final : public testing::FakeApp {
  public:
    // Only queues the job under the lock. Nothing runs until run_main_jobs, so the test decides
    // when tray updates land and can check state before and after them.
    void post_to_main(std::function<void()> job) override {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }

    // Drains the queue until it is empty, including jobs that running jobs post. The lock is taken
    // again for each pop, so a job can call post_to_main without deadlocking.
    void run_main_jobs() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(jobs_mutex_);
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs outside the lock, because a job that posts more work would otherwise block on
            // jobs_mutex_.
            job();
        }
    }

  private:
    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Stands still in the calls a test chooses until the test lets it go.
class HeldDevice final : public shell::InputDevice {
  public:
    // Wraps a FakeInputDevice so its stream flags and handlers stay observable through the inner
    // device while this wrapper adds the holds.
    explicit HeldDevice(std::shared_ptr<FakeInputDevice> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> name() const override { return inner_->name(); }

    tl::expected<shell::InputConfig, shell::AudioError> default_input_config() const override {
        // Opened before any hold so the test can wait until the capture thread has entered
        // configuration, whether or not this call will then stand still.
        reached_config.open();
        // The three flags are plain bools read on the capture thread. Tests set them before the
        // device becomes reachable through a host.
        if (hold_config) {
            (void)release_config.wait();
        }
        // Throwing here stands for a capture thread that dies before it replies;
        // AThreadThatDiesBeforeReplyingIsReportedAndCleansUp expects the start to answer with that
        // status text.
        if (throw_in_config) {
            throw std::runtime_error("driver crashed");
        }
        return inner_->default_input_config();
    }

    tl::expected<std::unique_ptr<shell::InputStream>, shell::AudioError> build_input_stream(
        const shell::InputConfig& config, shell::DataHandler on_data,
        shell::ErrorHandler on_error) override {
        // The inner stream is always built first, so the handlers and playing/released flags the
        // tests read live on the inner FakeInputDevice even when the stream is wrapped.
        auto built = inner_->build_input_stream(config, std::move(on_data), std::move(on_error));
        // A failed build, or a device that does not hold play, returns the inner result untouched.
        if (!built || !hold_play) {
            return built;
        }
        return std::make_unique<HeldStream>(*std::move(built), *this);
    }

    bool hold_config = false;
    bool hold_play = false;
    bool throw_in_config = false;
    // The config gates are mutable because default_input_config is const.
    mutable Gate reached_config;
    mutable Gate release_config;
    Gate reached_play;
    Gate release_play;

  private:
    class HeldStream final : public shell::InputStream {
      public:
        HeldStream(std::unique_ptr<shell::InputStream> inner, HeldDevice& device)
            : inner_(std::move(inner)), device_(device) {}
        // The stream is built but not playing while this waits, which lets a test stop a capture
        // whose stream already exists.
        tl::expected<void, shell::AudioError> play() override {
            device_.reached_play.open();
            (void)device_.release_play.wait();
            return inner_->play();
        }

      private:
        std::unique_ptr<shell::InputStream> inner_;
        HeldDevice& device_;
    };

    std::shared_ptr<FakeInputDevice> inner_;
};

// Serves devices of any kind, the held ones among them.
struct ListHost final : shell::AudioHost {
    // Answers from its two fields as they stand, with no enumeration error, so a test can serve
    // HeldDevice objects that FakeAudioHost cannot hold.
    std::shared_ptr<shell::InputDevice> default_input_device() override { return default_device; }
    tl::expected<std::vector<std::shared_ptr<shell::InputDevice>>, shell::AudioError>
    input_devices() override {
        return devices;
    }

    std::vector<std::shared_ptr<shell::InputDevice>> devices;
    std::shared_ptr<shell::InputDevice> default_device;
};

// Defaults to two channels at 44100 Hz in f32. A nullopt name models a device whose name cannot be
// read.
std::shared_ptr<FakeInputDevice> device(std::optional<std::string> name,
                                        shell::InputConfig config = {2, 44100,
                                                                     shell::SampleFormat::f32}) {
    return std::make_shared<FakeInputDevice>(std::move(name), config);
}

class RecordingChannel final : public shell::Channel {
  public:
    // Setting refuse makes every send fail. The capture treats this as the page no longer
    // listening and logs that it is releasing the microphone.
    bool send_bytes(std::span<const std::uint8_t>) override { return !refuse; }
    bool send_json(const shell::Json&) override { return !refuse; }
    // Atomic because the test writes it while stream callbacks read it through send_bytes or
    // send_json.
    std::atomic<bool> refuse{false};
};

// The host a test points at, switched while captures run.
class SwitchedHost final : public shell::AudioHost {
  public:
    // Each call forwards to whichever host is the target at that moment, so a switch affects only
    // calls that start afterwards.
    std::shared_ptr<shell::InputDevice> default_input_device() override {
        return target()->default_input_device();
    }
    tl::expected<std::vector<std::shared_ptr<shell::InputDevice>>, shell::AudioError>
    input_devices() override {
        return target()->input_devices();
    }
    void switch_to(std::shared_ptr<shell::AudioHost> host) {
        std::lock_guard lock(mutex_);
        target_ = std::move(host);
    }

  private:
    // Copies the shared_ptr under the lock, so a concurrent switch_to cannot destroy the host
    // while a forwarded call is still using it.
    std::shared_ptr<shell::AudioHost> target() {
        std::lock_guard lock(mutex_);
        return target_;
    }

    std::mutex mutex_;
    std::shared_ptr<shell::AudioHost> target_;
};

// The tray icon the microphone indicator changes.
std::shared_ptr<testing::FakeTrayIcon> build_icon(testing::FakeTray& tray) {
    // Builds the icon with the app's tray id and tooltip and returns the fake's record of it.
    // indicator_on then reads the tooltip and title the microphone indicator writes.
    shell::TraySpec spec;
    spec.id = tray::id;
    spec.tooltip = tray::tooltip;
    EXPECT_TRUE(tray.build(std::move(spec)));
    return tray.icons.at(tray::id);
}

// A running answer of start_capture on a thread of its own.
class PendingStart {
  public:
    // The thread starts in the member initializer. thread_ is declared last, so mutex_, done_ and
    // answer_ are constructed before the lambda can touch them.
    PendingStart(audio::Context& context, std::optional<std::string> id,
                 std::shared_ptr<shell::Channel> channel)
        : thread_([this, &context, id = std::move(id), channel = std::move(channel)] {
              // start_capture runs without the lock, so answer() can be waiting on done_
              // meanwhile. Only the store and the notify are locked.
              auto answer = audio::start_capture(context, id, channel);
              std::lock_guard lock(mutex_);
              answer_ = std::move(answer);
              done_.notify_all();
          }) {}
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;
    // Joins so the thread never outlives the context it references. A start still parked at a gate
    // blocks here until the test opens that gate.
    ~PendingStart() { thread_.join(); }

    tl::expected<shell::OrderedJson, shell::Json> answer() {
        std::unique_lock lock(mutex_);
        // Blocks until the thread has stored its result. It can be called more than once and
        // returns a copy each time.
        done_.wait(lock, [this] { return answer_.has_value(); });
        return *answer_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<tl::expected<shell::OrderedJson, shell::Json>> answer_;
    std::thread thread_;
};

struct Capture : ::testing::Test {
    // Points hosts at the FakeAudioHost first; tests then edit its fields or switch to a ListHost.
    Capture() {
        hosts.switch_to(host);
        icon = build_icon(*tray);
    }

    // Teardown stops whatever capture is still held in the state first. It then shuts the task
    // runtime down while draining main-thread jobs, and drains once more for jobs posted last.
    // This runs before the members are destroyed, so context is still valid.
    ~Capture() override {
        audio::stop_internal(*state);
        (void)app.task_runtime.shutdown(30s, [this] { app.run_main_jobs(); });
        app.run_main_jobs();
    }

    tl::expected<shell::OrderedJson, shell::Json> start(
        std::optional<std::string> id = std::nullopt) {
        return audio::start_capture(context, std::move(id), channel);
    }

    // Runs main-thread jobs until `done` holds; only a hang gives up.
    template <class Predicate>
    bool eventually(Predicate done) {
        // Polls about every millisecond and drains main-thread jobs before each check, since
        // awaited states often change only once a posted job runs.
        auto give_up = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < give_up) {
            app.run_main_jobs();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Both helpers read the inner stream's flags under its mutex because the capture thread writes
    // them. They need a stream to have been built on that device.
    static bool released(const FakeInputDevice& d) {
        std::lock_guard lock(d.stream->mutex);
        return d.stream->released;
    }
    static bool playing(const FakeInputDevice& d) {
        std::lock_guard lock(d.stream->mutex);
        return d.stream->playing;
    }

    // Locks the state's current slot and dereferences twice to reach the session pointer, which is
    // empty when no capture is current.
    std::shared_ptr<audio::CaptureSession> current() { return **state->current().lock(); }

    // Drains first so pending indicator updates apply. It returns true only for the "on" tooltip
    // and title pair. Otherwise it asserts the exact idle tooltip and no title, so any third
    // appearance fails the test.
    bool indicator_on() {
        app.run_main_jobs();
        if (icon->tooltip == "Velmora: microphone on" && icon->title == "\u25CF") {
            return true;
        }
        EXPECT_EQ(icon->tooltip, "Velmora");
        EXPECT_EQ(icon->title, std::nullopt);
        return false;
    }

    QueuedMainApp app;
    std::shared_ptr<AudioState> state = std::make_shared<AudioState>();
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<testing::FakeTray> tray = std::make_shared<testing::FakeTray>();
    SwitchedHost hosts;
    // Holds references to app, state, hosts and tray, which are declared above it and so are
    // constructed before it and destroyed after it.
    audio::Context context{app.task_runtime, app, *state, hosts, *tray};
    std::shared_ptr<testing::FakeTrayIcon> icon;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    // Captures log lines from fixture construction on, so tests can assert the exact lines a
    // capture wrote, or that it wrote none.
    ScopedLogCapture log;
};

// A stereo i16 device must be answered as one channel at the device's own 44100 Hz rate.
TEST_F(Capture, StartsTheDefaultDeviceAsMonoAtItsOwnRateAndStopsIt) {
    auto mic = device("Built-in Microphone", {2, 44100, shell::SampleFormat::i16});
    host->default_device = mic;
    host->devices = {mic};

    auto answer = start();
    ASSERT_TRUE(answer) << answer.error();
    // The page reads the keys in this order.
    EXPECT_EQ(answer->dump(), R"({"sampleRate":44100,"channels":1})");
    EXPECT_TRUE(playing(*mic));
    EXPECT_TRUE(current()->started);
    EXPECT_TRUE(indicator_on());

    // stop_capture clears the current session and the indicator at once. The stream itself is
    // released later off this thread, hence the eventually below.
    audio::stop_capture(context);
    EXPECT_FALSE(current());
    EXPECT_FALSE(indicator_on());
    EXPECT_TRUE(eventually([&] { return released(*mic); }));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Capture, FailuresBeforeTheStreamRunsAnswerTheirTextAndLeaveNothingCurrent) {
    struct Case {
        const char* what;
        std::function<void(FakeAudioHost&)> arrange;
        std::optional<std::string> id;
        std::string answer;
    };
    const shell::AudioError unplugged = shell::device_not_available();
    // Embedded NULs need explicit lengths: 8 bytes for the id, and 24 + 8 = 32 for the answer,
    // since "input device not found: " is 24 characters. A plain literal would end at the NUL.
    const Case cases[] = {
        {"no default device", [](FakeAudioHost&) {}, std::nullopt, "no default input device"},
        {"unknown name", [](FakeAudioHost& h) { h.devices = {device("USB Mic")}; }, "usb mic",
         "input device not found: usb mic"},
        {"empty id is a name like any other",
         [](FakeAudioHost& h) { h.devices = {device("USB Mic")}; }, "", "input device not found: "},
        {"an unreadable name is never chosen",
         [](FakeAudioHost& h) { h.devices = {device(std::nullopt)}; }, "Unknown input",
         "input device not found: Unknown input"},
        {"no trimming", [](FakeAudioHost& h) { h.devices = {device("USB Mic")}; }, "USB Mic ",
         "input device not found: USB Mic "},
        {"control characters pass through",
         [](FakeAudioHost& h) { h.devices = {device("USB Mic")}; }, std::string("USB\0Mic\n", 8),
         std::string("input device not found: USB\0Mic\n", 32)},
        {"enumeration",
         [](FakeAudioHost& h) { h.enumeration_error = shell::backend_error("Connection refused"); },
         "USB Mic", "A backend-specific error has occurred: Connection refused"},
        {"default configuration",
         [&](FakeAudioHost& h) {
             h.default_device = device("Gone");
             h.default_device->config_error = unplugged;
         },
         std::nullopt, unplugged.description},
        {"stream build",
         [](FakeAudioHost& h) {
             h.default_device = device("Mic");
             h.default_device->build_error = shell::AudioError{
                 "The requested stream configuration is not supported by the "
                 "device."};
         },
         std::nullopt, "The requested stream configuration is not supported by the device."},
        {"stream start",
         [&](FakeAudioHost& h) {
             h.default_device = device("Mic");
             h.default_device->play_error = unplugged;
         },
         std::nullopt, unplugged.description},
    };
    // Each case starts from a fresh FakeAudioHost, so one case's devices or errors never leak into
    // the next.
    for (const auto& c : cases) {
        *host = FakeAudioHost{};
        c.arrange(*host);
        auto answer = start(c.id);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.answer) << c.what;
        EXPECT_TRUE(eventually([&] { return !current(); })) << c.what;
        // Only the cases that arranged a default device have one to check for playing.
        if (host->default_device) {
            EXPECT_FALSE(playing(*host->default_device)) << c.what;
        }
        EXPECT_FALSE(indicator_on()) << c.what;
    }
}

// Two devices share the exact name; the first in host order wins even though the second is the
// default, and the nameless device is skipped. That first device's 16000 Hz rate proves the
// choice.
TEST_F(Capture, ADeviceIsChosenByItsExactNameFirstInTheHostsOrder) {
    auto first = device("Headset", {1, 16000, shell::SampleFormat::u16});
    auto second = device("Headset", {2, 48000, shell::SampleFormat::f32});
    host->devices = {device(std::nullopt), first, second};
    host->default_device = second;

    auto answer = start("Headset");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["sampleRate"], 16000);
    EXPECT_TRUE(playing(*first));
    EXPECT_FALSE(playing(*second));
}

TEST_F(Capture, ANewStartReplacesAndStopsTheRunningCapture) {
    auto a = device("A");
    auto b = device("B");
    host->devices = {a, b};
    ASSERT_TRUE(start("A"));
    auto first = current();
    EXPECT_TRUE(indicator_on());

    // B's thread waits in its configuration: A is already stopped and the
    // indicator is off until B is confirmed.
    auto held_b = std::make_shared<HeldDevice>(b);
    held_b->hold_config = true;
    auto listing = std::make_shared<ListHost>();
    listing->devices = {a, held_b};
    // From here on, starts see A unchanged and B wrapped so it holds inside configuration.
    hosts.switch_to(listing);

    // The start of B runs on its own thread. By the time it reaches B's configuration it has
    // already stopped A and made a new session current.
    PendingStart second(context, "B", channel);
    ASSERT_TRUE(held_b->reached_config.wait());
    EXPECT_TRUE(first->stopped);
    EXPECT_NE(current(), first);
    EXPECT_TRUE(eventually([&] { return released(*a); }));
    EXPECT_FALSE(indicator_on());

    // Letting B's configuration finish completes the start; the indicator turns on only once B is
    // confirmed.
    held_b->release_config.open();
    ASSERT_TRUE(second.answer());
    EXPECT_TRUE(indicator_on());
    // A's guard ran after B became current and left B there.
    EXPECT_TRUE(current());
    EXPECT_TRUE(current()->started);
    EXPECT_TRUE(playing(*b));
}

TEST_F(Capture, AStopWhileAStartWaitsCancelsItWhereverTheThreadIs) {
    // The first round holds the start in configuration, before a stream exists. The second holds
    // it in play, after the stream was built.
    for (bool stream_already_running : {false, true}) {
        auto mic = device("Mic");
        auto held = std::make_shared<HeldDevice>(mic);
        held->hold_config = !stream_already_running;
        held->hold_play = stream_already_running;
        auto one = std::make_shared<ListHost>();
        one->default_device = held;
        hosts.switch_to(one);

        PendingStart pending(context, std::nullopt, channel);
        ASSERT_TRUE(stream_already_running ? held->reached_play.wait()
                                           : held->reached_config.wait());
        // Stops while the start thread is parked. Both gates are then opened, though in each round
        // the thread waits on only one of them.
        audio::stop_capture(context);
        held->release_config.open();
        held->release_play.open();
        auto answer = pending.answer();
        ASSERT_FALSE(answer);
        // Either way the start answers cancelled, and the microphone is still released.
        EXPECT_EQ(answer.error(), "capture cancelled");
        EXPECT_TRUE(eventually([&] { return released(*mic); }));
        EXPECT_FALSE(current());
        EXPECT_FALSE(indicator_on());
    }
}

// The error path, not stop_capture, ends this capture, so the session is never marked stopped.
// Exactly two log lines come out, in the order asserted below.
TEST_F(Capture, AFailedStreamReleasesTheMicrophoneWithOneLine) {
    auto mic = device("Mic");
    host->default_device = mic;
    ASSERT_TRUE(start());
    auto session = current();
    EXPECT_TRUE(indicator_on());

    // The device goes away: the error handler tells the page and the thread lets go.
    shell::ErrorHandler on_error;
    {
        // The handler is copied under the fake's mutex and called outside it, so the capture's
        // error handling does not run while the fake's stream mutex is held.
        std::lock_guard lock(mic->stream->mutex);
        on_error = mic->stream->on_error;
    }
    on_error(shell::device_not_available());
    EXPECT_TRUE(eventually([&] { return released(*mic) && !current(); }));
    EXPECT_FALSE(session->stopped);
    EXPECT_FALSE(indicator_on());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[audio] input stream error: The requested device is no "
                               "longer available. For example, it has been unplugged.",
                               "[audio] page stopped listening; releasing the microphone"}));
}

// The device is i16, so its data handler is the int16_t alternative at index 0 of on_data. One
// three-sample buffer sent to a refusing channel is enough to end the capture.
TEST_F(Capture, APageThatStopsListeningLosesTheMicrophone) {
    auto mic = device("Mic", {1, 48000, shell::SampleFormat::i16});
    host->default_device = mic;
    ASSERT_TRUE(start());
    channel->refuse = true;
    std::function<void(std::span<const std::int16_t>)> on_data;
    {
        std::lock_guard lock(mic->stream->mutex);
        on_data = std::get<0>(mic->stream->on_data);
    }
    const std::int16_t buffer[] = {1, 2, 3};
    on_data(buffer);
    EXPECT_TRUE(eventually([&] { return released(*mic) && !current(); }));
    EXPECT_FALSE(indicator_on());
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"[audio] page stopped listening; releasing the microphone"}));
}

// The held device throws during configuration. The start must report that the thread exited
// without a status and still leave nothing current.
TEST_F(Capture, AThreadThatDiesBeforeReplyingIsReportedAndCleansUp) {
    auto held = std::make_shared<HeldDevice>(device("Mic"));
    held->throw_in_config = true;
    auto one = std::make_shared<ListHost>();
    one->default_device = held;
    hosts.switch_to(one);

    auto answer = start();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "capture thread exited before reporting status");
    EXPECT_TRUE(eventually([&] { return !current(); }));
}

// Throwing inside the state's with() leaves it poisoned. Later starts answer that the capture
// state is unavailable, and stop_capture can no longer reach the running capture.
TEST_F(Capture, APoisonedStateRefusesToStartAndShowsTheIndicatorOff) {
    auto mic = device("Mic");
    host->default_device = mic;
    ASSERT_TRUE(start());
    EXPECT_TRUE(indicator_on());
    EXPECT_THROW(
        (void)state->current().with([](auto&) -> int { throw std::runtime_error("poison"); }),
        std::runtime_error);

    auto answer = start();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "capture state unavailable");
    // The running capture goes on; only the indicator reads it as off.
    EXPECT_TRUE(playing(*mic));
    audio::stop_capture(context);
    EXPECT_FALSE(indicator_on());
    EXPECT_TRUE(playing(*mic));
    channel->refuse = true;
    // f32 is the default format, so the float handler sits at index 2. An empty span to a refusing
    // channel still ends the capture, which is the only way left to release this one.
    std::get<2>(mic->stream->on_data)(std::span<const float>());
    EXPECT_TRUE(eventually([&] { return released(*mic); }));
}

// The state is poisoned while the start is parked in configuration. When released, its stream has
// already run but it cannot record itself as current, so it must release the microphone on its
// own.
TEST_F(Capture, AStartAnsweredUnavailableAfterItsStreamRanReleasesIt) {
    auto mic = device("Mic");
    auto held = std::make_shared<HeldDevice>(mic);
    held->hold_config = true;
    auto one = std::make_shared<ListHost>();
    one->default_device = held;
    hosts.switch_to(one);

    PendingStart pending(context, std::nullopt, channel);
    ASSERT_TRUE(held->reached_config.wait());
    EXPECT_THROW(
        (void)state->current().with([](auto&) -> int { throw std::runtime_error("poison"); }),
        std::runtime_error);
    held->release_config.open();
    auto answer = pending.answer();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "capture state unavailable");
    // The page was told no, so it will never stop this capture itself.
    EXPECT_TRUE(eventually([&] { return released(*mic); }));
    EXPECT_FALSE(indicator_on());
}

// One blocking thread: the capture takes it, so the wait for its reply is
// still queued when the runtime shuts down, and fails.
class OneBlockingThreadApp final : public testing::FakeApp {
  public:
    Runtime& runtime() override { return small; }
    Runtime small{1, BlockingPoolLimits{10s, 1}};
};

// With a single blocking thread, the parked capture occupies it. Shutting the runtime down then
// fails the start's wait, and the start must stop the session it had already made current.
TEST(CaptureTask, AStartWhoseWaitFailedStopsTheCaptureItStarted) {
    OneBlockingThreadApp app;
    auto state = std::make_shared<AudioState>();
    auto mic = device("Mic");
    auto held = std::make_shared<HeldDevice>(mic);
    held->hold_config = true;
    ListHost one;
    one.default_device = held;
    testing::FakeTray tray;
    audio::Context context{app.small, app, *state, one, tray};

    PendingStart pending(context, std::nullopt, std::make_shared<RecordingChannel>());
    ASSERT_TRUE(held->reached_config.wait());
    // Taken while configuration is held, to show a session was already current before the wait
    // failed.
    auto session = **state->current().lock();
    ASSERT_TRUE(session);
    // Shutdown runs on its own thread because it may wait for the parked capture thread, which is
    // released only after the answer is checked.
    std::thread quitting([&] { (void)app.small.shutdown(30s); });
    auto answer = pending.answer();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "capture task failed: runtime shut down");
    EXPECT_TRUE(session->stopped);
    EXPECT_FALSE(**state->current().lock());
    // Configuration is released only after the session was stopped, so the capture thread must not
    // go on to play the microphone.
    held->release_config.open();
    quitting.join();
    EXPECT_FALSE(Capture::playing(*mic));
}

// Stale tooltip and title prove that a stop with nothing running still rewrites the idle
// indicator.
TEST_F(Capture, StopWithNothingRunningOnlyRefreshesTheIndicator) {
    icon->tooltip = "stale";
    icon->title = "stale";
    audio::stop_capture(context);
    EXPECT_FALSE(indicator_on());
    EXPECT_FALSE(current());
}

// The dictation and window contexts exist only to call page_load_reset, which must end the running
// capture like a stop.
TEST_F(Capture, ThePageLoadResetReleasesTheMicrophone) {
    auto mic = device("Mic");
    host->default_device = mic;
    ASSERT_TRUE(start());
    EXPECT_TRUE(indicator_on());
    dictation::DictationUi ui;
    PasteGate gate;
    testing::FakeShortcuts shortcuts;
    dictation::Context dictation{app, app, app.task_runtime, app.fake_clock, ui, gate, shortcuts};
    ipc_policy::DocumentTrust trust;
    ExternalOpenLimit limit;
    main_window::Context window{app, {app, limit, app.fake_clock}, trust, dictation, context};
    main_window::page_load_reset(window);
    EXPECT_FALSE(current());
    EXPECT_FALSE(indicator_on());
    EXPECT_TRUE(eventually([&] { return released(*mic); }));
}

// Twenty starts cycle through the four mics, with a stop on rounds 0, 3, …, 18, which makes seven
// stops, all on racing threads. Each start either succeeds or answers cancelled, and a final stop
// must leave no stream playing.
TEST_F(Capture, StartAndStopStormsEndWithEveryStreamReleased) {
    std::vector<std::shared_ptr<FakeInputDevice>> mics;
    for (int i = 0; i < 4; ++i) {
        mics.push_back(device("Mic " + std::to_string(i)));
    }
    host->devices = {mics.begin(), mics.end()};
    {
        std::vector<std::unique_ptr<PendingStart>> starts;
        std::vector<std::thread> stops;
        for (int round = 0; round < 20; ++round) {
            starts.push_back(std::make_unique<PendingStart>(
                context, "Mic " + std::to_string(round % 4), channel));
            if (round % 3 == 0) {
                stops.emplace_back([this] { audio::stop_capture(context); });
            }
        }
        for (auto& start : starts) {
            auto answer = start->answer();
            if (!answer) {
                EXPECT_EQ(answer.error(), "capture cancelled");
            }
        }
        for (auto& stop : stops) {
            stop.join();
        }
    }
    audio::stop_capture(context);
    EXPECT_TRUE(eventually([&] {
        return std::all_of(mics.begin(), mics.end(), [](auto& m) { return !playing(*m); });
    }));
    EXPECT_FALSE(current());
    EXPECT_FALSE(indicator_on());
}

// Devices keep the host's order. Every device whose name equals the default's name is marked
// default, and an unreadable name is listed as "Unknown input".
TEST(InputDevices, ListsInputDevicesInOrderMarkingTheDefaultByName) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> names;
        // The outer optional says whether a default device exists; the inner one is that default's
        // name, empty when it cannot be read.
        std::optional<std::optional<std::string>> default_name;
        const char* answer;
    };
    using Names = std::vector<std::optional<std::string>>;
    const Case cases[] = {
        {"none", {}, std::nullopt, "[]"},
        {"default by name, duplicates both marked", Names{"Headset", "USB Mic", "Headset"},
         std::optional<std::string>("Headset"),
         R"([{"id":"Headset","label":"Headset","isDefault":true},)"
         R"({"id":"USB Mic","label":"USB Mic","isDefault":false},)"
         R"({"id":"Headset","label":"Headset","isDefault":true}])"},
        {"no default device", Names{"USB Mic"}, std::nullopt,
         R"([{"id":"USB Mic","label":"USB Mic","isDefault":false}])"},
        {"a default whose name cannot be read", Names{std::nullopt, "USB Mic"},
         std::optional<std::string>(),
         R"([{"id":"Unknown input","label":"Unknown input","isDefault":false},)"
         R"({"id":"USB Mic","label":"USB Mic","isDefault":false}])"},
    };
    for (const auto& c : cases) {
        testing::FakeApp app;
        auto host = std::make_shared<FakeAudioHost>();
        for (const auto& name : c.names) {
            host->devices.push_back(device(name));
        }
        if (c.default_name) {
            host->default_device = device(*c.default_name);
        }
        AudioState state;
        testing::FakeTray tray;
        audio::Context context{app.task_runtime, app, state, *host, tray};
        auto answer = audio::list_input_devices(context);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->dump(), c.answer) << c.what;
    }

    // An enumeration error fails the whole listing with the backend's text and returns no partial
    // list.
    testing::FakeApp app;
    auto host = std::make_shared<FakeAudioHost>();
    host->enumeration_error = shell::backend_error("Connection refused");
    AudioState state;
    testing::FakeTray tray;
    audio::Context context{app.task_runtime, app, state, *host, tray};
    auto answer = audio::list_input_devices(context);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "A backend-specific error has occurred: Connection refused");
}

}  // namespace
}  // namespace velmora
