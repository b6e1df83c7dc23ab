/*
 * Runs native microphone capture, one session at a time. start_capture swaps a new CaptureSession
 * into the shared AudioState, stopping any previous one, and starts a blocking-pool thread whose
 * run_capture opens the device and stream. It then waits until that thread reports a CaptureInfo
 * or an error through the status queue. The capture thread keeps the stream until a stop message,
 * a stream failure or quitting, and its CaptureGuard then clears the session and refreshes the
 * tray. Stops swap the session out, mark it stopped and signal it without waiting. Tray updates
 * are always posted to the main thread.
 */
#include "core/capture/audio.hpp"

#include <chrono>
#include <stop_token>
#include <utility>

#include "core/capture/audio_samples.hpp"
#include "core/common/labels.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;

// How long a failed capture may keep the microphone.
constexpr auto release_poll = 250ms;

using Status = tl::expected<CaptureInfo, std::string>;

// Empties `current` when it still holds its session and refreshes the
// indicator, however the capture ends, or if it never ran at all.
class CaptureGuard {
  public:
    CaptureGuard(Context& context, std::shared_ptr<CaptureSession> session)
        : context_(&context), session_(std::move(session)) {}
    // The move empties other.session_, so the moved-from guard's destructor returns early. Only
    // the guard captured by the capture thread's task releases the session.
    CaptureGuard(CaptureGuard&& other) noexcept
        : context_(other.context_), session_(std::move(other.session_)) {}
    CaptureGuard& operator=(CaptureGuard&&) = delete;
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

    ~CaptureGuard() {
        if (!session_) {
            return;
        }
        // Runs while a capture thread unwinds: nothing may escape it.
        try {
            // Compares by identity, so a newer session installed by a later start is left in
            // place.
            if (auto current = context_->state.current().lock(); current && **current == session_) {
                (*current)->reset();
            }
            sync_microphone_indicator(*context_);
        } catch (...) {
            log_line(LogArea::audio, "could not release the capture's session");
        }
    }

  private:
    Context* context_;
    std::shared_ptr<CaptureSession> session_;
};

// All the capture thread owns. stream_failed is also shared with the stream's data and error
// handlers.
struct CaptureJob {
    QueueSender<Status> status;
    QueueReceiver<StopMessage> stop;
    std::optional<std::string> device_id;
    std::shared_ptr<CaptureSession> session;
    std::shared_ptr<shell::Channel> on_samples;
    std::shared_ptr<std::atomic<bool>> stream_failed;
};

// Until a stop message, a closed queue, a failed stream or the program quitting.
void hold_until_stopped(CaptureJob& job, const std::stop_token& quitting) {
    // Each wait lasts at most release_poll, so a failed stream or a quit request is noticed within
    // about 250 ms. Any result other than a timeout, a message or a closed queue, ends the hold.
    for (;;) {
        std::optional<StopMessage> message;
        if (job.stop.receive_for(release_poll, message) != Received::timed_out) {
            return;
        }
        if (job.stream_failed->load(std::memory_order_relaxed)) {
            log_line(LogArea::audio, release_line);
            return;
        }
        if (quitting.stop_requested()) {
            return;
        }
    }
}

// The capture thread's work; the stream, if built, is released on return.
void run_capture(shell::AudioHost& host, CaptureJob& job, const std::stop_token& quitting) {
    // The send result is ignored because the waiting side may already be gone.
    auto reply = [&job](Status status) { (void)job.status.send(std::move(status)); };
    auto device = select_device(host, job.device_id);
    if (!device) {
        reply(tl::unexpected(device.error()));
        return;
    }
    auto config = (*device)->default_input_config();
    if (!config) {
        reply(tl::unexpected(config.error().description));
        return;
    }
    auto stream = (*device)->build_input_stream(
        *config,
        data_handler_for(config->format, job.on_samples, job.stream_failed, config->channels),
        error_handler_for(job.on_samples, job.stream_failed));
    if (!stream) {
        reply(tl::unexpected(stream.error().description));
        return;
    }
    // Checked after the stream is built but before it plays, so a stop during device setup never
    // starts it. Returning drops the stream.
    if (job.session->stopped.load()) {
        reply(tl::unexpected(std::string(cancelled_text)));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        reply(tl::unexpected(played.error().description));
        return;
    }
    // Reports one channel because every data handler reduces to mono; the sample rate is the
    // device's default config's rate.
    reply(CaptureInfo{config->sample_rate, 1});
    hold_until_stopped(job, quitting);
}

// Unnamed devices are listed as "Unknown input" for both id and label. isDefault needs both names
// known and equal, so every device sharing the default's name is marked default.
tl::expected<shell::OrderedJson, std::string> enumerate_input_devices(shell::AudioHost& host) {
    std::optional<std::string> default_name;
    if (auto default_device = host.default_input_device()) {
        default_name = default_device->name();
    }
    auto devices = host.input_devices();
    if (!devices) {
        return tl::unexpected(devices.error().description);
    }
    auto listed = shell::OrderedJson::array();
    for (const auto& device : *devices) {
        auto name = device->name();
        auto shown = name.value_or("Unknown input");
        listed.push_back({{"id", shown},
                          {"label", shown},
                          {"isDefault", name && default_name && *name == *default_name}});
    }
    return listed;
}

// A start that answers an error after its thread was told to capture ends that
// capture itself: the page never stops a capture it was not given.
void abandon(Context& context, const std::shared_ptr<CaptureSession>& session) {
    if (auto current = context.state.current().lock(); current && **current == session) {
        (*current)->reset();
    }
    // Signals the session even when the state has already moved on, so its capture thread is told
    // to stop in every case.
    session->stopped.store(true);
    (void)session->stop_sender.send(StopMessage{});
    sync_microphone_indicator(context);
}

// Runs on the main thread. Without the tray icon there is nothing to update; set results are
// ignored.
void update_microphone_indicator(Context& context) {
    bool on = context.state.microphone_on();
    auto icon = context.tray.find(tray::id);
    if (!icon) {
        return;
    }
    (void)icon->set_tooltip(std::string(on ? indicator_on_tooltip : tray::tooltip));
    (void)icon->set_title(on ? std::optional<std::string>(indicator_on_title) : std::nullopt);
}

}  // namespace

// True only between start_capture's confirmation, which sets started, and any stop.
bool AudioState::microphone_on() {
    auto current = current_.lock();
    if (!current) {
        return false;
    }
    const auto& session = **current;
    return session && session->started.load() && !session->stopped.load();
}

shell::OrderedJson to_json(const CaptureInfo& info) {
    return {{"sampleRate", info.sample_rate}, {"channels", info.channels}};
}

tl::expected<std::shared_ptr<shell::InputDevice>, std::string> select_device(
    shell::AudioHost& host, const std::optional<std::string>& device_id) {
    if (!device_id) {
        if (auto device = host.default_input_device()) {
            return device;
        }
        return tl::unexpected(std::string("no default input device"));
    }
    auto devices = host.input_devices();
    if (!devices) {
        return tl::unexpected(devices.error().description);
    }
    // The first device whose name matches wins; unnamed devices never match.
    for (auto& device : *devices) {
        if (auto name = device->name(); name && *name == *device_id) {
            return device;
        }
    }
    return tl::unexpected("input device not found: " + *device_id);
}

tl::expected<shell::OrderedJson, shell::Json> start_capture(
    Context& context, std::optional<std::string> device_id,
    std::shared_ptr<shell::Channel> on_samples) {
    // Status carries the thread's one answer back here; stop carries the end signal to the thread.
    auto [status_sender, status_receiver] = make_queue<Status>();
    auto [stop_sender, stop_receiver] = make_queue<StopMessage>();
    auto session = std::make_shared<CaptureSession>(std::move(stop_sender));
    {
        auto current = context.state.current().lock();
        if (!current) {
            return tl::unexpected(shell::Json("capture state unavailable"));
        }
        // A replaced session is marked stopped and signalled while the lock is held, before the
        // new thread starts.
        if (auto replaced = std::exchange(**current, session)) {
            replaced->stopped.store(true);
            (void)replaced->stop_sender.send(StopMessage{});
        }
    }
    // Syncs now so that a replaced capture's indicator goes off at once.
    sync_microphone_indicator(context);

    CaptureJob job{std::move(status_sender), std::move(stop_receiver),
                   std::move(device_id),     session,
                   std::move(on_samples),    std::make_shared<std::atomic<bool>>(false)};
    // A thread of the blocking pool, so that quitting ends the capture (and
    // frees the device) before the application it reports to is gone.
    context.runtime.spawn_blocking(
        [&host = context.host, job = std::move(job), guard = CaptureGuard(context, session)](
            const std::stop_token& quitting) mutable { run_capture(host, job, quitting); });

    // Blocks the caller until the status arrives, by joining a second pool task that receives it.
    auto waited = context.runtime
                      .spawn_blocking([receiver = std::move(status_receiver)]() mutable {
                          return receiver.receive();
                      })
                      .join();
    // The waiting task itself failed, so the capture thread may still be running: abandon ends it.
    if (!waited) {
        abandon(context, session);
        return tl::unexpected(shell::Json("capture task failed: " + waited.error().what));
    }
    // The queue closed without a status; the capture thread has returned and its guard has already
    // cleaned up.
    if (!*waited) {
        return tl::unexpected(shell::Json("capture thread exited before reporting status"));
    }
    auto status = **std::move(waited);
    // The thread returned after reporting its error, so its guard handles cleanup.
    if (!status) {
        return tl::unexpected(shell::Json(status.error()));
    }
    {
        auto current = context.state.current().lock();
        if (!current) {
            abandon(context, session);
            return tl::unexpected(shell::Json("capture state unavailable"));
        }
        // A stop or a newer start came while this one waited, and that path has already signalled
        // this session.
        if (session->stopped.load() || **current != session) {
            return tl::unexpected(shell::Json(cancelled_text));
        }
        // Set under the lock so that microphone_on and a concurrent stop see started and the
        // current session change together.
        session->started.store(true);
    }
    sync_microphone_indicator(context);
    return to_json(*status);
}

// Swaps the session out under the lock and signals it after the lock is released.
void stop_internal(AudioState& state) {
    std::shared_ptr<CaptureSession> taken;
    {
        auto current = state.current().lock();
        if (!current) {
            return;
        }
        taken = std::exchange(**current, nullptr);
    }
    if (taken) {
        taken->stopped.store(true);
        (void)taken->stop_sender.send(StopMessage{});
    }
}

void stop_capture(Context& context) {
    stop_internal(context.state);
    sync_microphone_indicator(context);
}

void stop_now(Context& context) {
    stop_capture(context);
}

// Captures `context` by reference, so it must outlive the posted task.
void sync_microphone_indicator(Context& context) {
    context.main_thread.post_to_main([&context] { update_microphone_indicator(context); });
}

// Enumeration runs on the blocking pool. A failed task and a failed enumeration each become their
// own error.
tl::expected<shell::OrderedJson, shell::Json> list_input_devices(Context& context) {
    auto listed =
        context.runtime
            .spawn_blocking([&host = context.host] { return enumerate_input_devices(host); })
            .join();
    if (!listed) {
        return tl::unexpected(shell::Json("device enumeration failed: " + listed.error().what));
    }
    if (!*listed) {
        return tl::unexpected(shell::Json(listed->error()));
    }
    return **std::move(listed);
}

}  // namespace velmora::audio
