/*
 * Captures microphone audio from a PulseAudio server for the shell's audio interfaces. PulseHost
 * keeps one Connection, a context driven by its own threaded mainloop. It lists the server's
 * non-monitor sources and wraps each in a PulseDevice. A device re-queries its source and builds a
 * PulseStream, which connects corked and starts on play. Every server request runs with the loop
 * lock held and waits in Connection::await until a callback signals the loop, the context fails or
 * the reply limit passes; stream callbacks run on the loop thread and hand data and errors to the
 * stream's StreamSink.
 */
#include "linux/pulse.audio.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

using MainloopHandle = Handle<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using ContextHandle = Handle<pa_context, pa_context_unref>;
using StreamHandle = Handle<pa_stream, pa_stream_unref>;
using OperationHandle = Handle<pa_operation, pa_operation_unref>;

// A server that accepts but never answers must not hold a capture forever.
constexpr pa_usec_t reply_limit = 5 * PA_USEC_PER_SEC;
// Each fragment wakes the audio thread and becomes one message to the page;
// 20 ms halves the wake-ups of 10 ms and is still well inside what dictation notices.
constexpr pa_usec_t fragment = 20 * PA_USEC_PER_MSEC;
constexpr char client_name[] = "Velmora";

// Turns a server error code into an AudioError carrying the library's text for it.
shell::AudioError server_error(int code) {
    return shell::backend_error(pa_strerror(code));
}

// A missing entity or a killed stream both mean the source is no longer there.
bool is_device_gone(int code) {
    return code == PA_ERR_NOENTITY || code == PA_ERR_KILLED;
}

// Checked in this order: a vanished device first, then the two configuration refusals with fixed
// texts, then the server's own wording for anything else.
shell::AudioError stream_error(int code) {
    if (is_device_gone(code)) {
        return shell::device_not_available();
    }
    if (code == PA_ERR_NOTSUPPORTED) {
        return {"The requested stream configuration is not supported by the device."};
    }
    if (code == PA_ERR_INVALID) {
        return {"The requested device does not support this capability (invalid argument)"};
    }
    return server_error(code);
}

// The loop's lock is taken inside libpulse, whose calls the ThreadSanitizer
// suppressions hide; these tell it what the lock orders between our threads
// and the loop's callbacks. One address stands for every loop's lock, since a
// callback must not read its own data before it is ordered. Nothing in other
// builds.
#if defined(__SANITIZE_THREAD__)
char any_loop_lock;
void lock_taken() {
    __tsan_acquire(&any_loop_lock);
}
// Recorded before the real unlock, while the lock is still held, so the release orders everything
// done under it.
void lock_leaving() {
    __tsan_release(&any_loop_lock);
}
#else
void lock_taken() {}
void lock_leaving() {}
#endif

// The mainloop lock, held for a scope.
class LoopLock {
  public:
    // Must not be used from a loop callback, which already runs under this lock; callbacks use
    // InCallback instead.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
        lock_taken();
    }
    ~LoopLock() {
        lock_leaving();
        pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// A callback's share of the lock, which the loop holds while it calls back.
class InCallback {
  public:
    // Takes no lock; it only records for ThreadSanitizer, for the callback's length, the lock the
    // loop already holds.
    InCallback() { lock_taken(); }
    ~InCallback() { lock_leaving(); }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

// A context connected to the server, with its own event thread.
class Connection {
  public:
    // Built with new because the constructor is private; on failure the half-built connection is
    // destroyed, and its destructor copes with a missing loop or context.
    static tl::expected<std::shared_ptr<Connection>, shell::AudioError> open() {
        auto connection = std::shared_ptr<Connection>(new Connection());
        if (auto opened = connection->connect(); !opened) {
            return tl::unexpected(opened.error());
        }
        return connection;
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The lock is held only inside the inner block, so the loop thread is stopped after it is
    // released; clearing the state callback first keeps the disconnect from reaching on_state.
    ~Connection() {
        if (!loop_) {
            return;
        }
        if (context_) {
            LoopLock lock(loop_.get());
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
        pa_threaded_mainloop_stop(loop_.get());
        context_.reset();
    }

    pa_threaded_mainloop* loop() const { return loop_.get(); }
    pa_context* context() const { return context_.get(); }

    // False once the server has dropped the connection; a failed context
    // never comes back.
    bool usable() const {
        LoopLock lock(loop_.get());
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
    }

    // With the lock held: waits for `done`, the context's failure or the reply limit.
    template <class Done>
    bool await(Done done) {
        // Freed below, before it leaves scope, with the lock its callback needs.
        Expiry expiry{loop_.get(), false};
        auto* api = pa_threaded_mainloop_get_api(loop_.get());
        // The timer fires on the loop thread reply_limit from now; if it cannot be made, only done
        // and the context's state end the wait.
        pa_time_event* timer = pa_context_rttime_new(context_.get(), pa_rtclock_now() + reply_limit,
                                                     on_expiry, &expiry);
        // Each callback signals the loop after its work, waking this wait to re-check all three
        // conditions; a server that never answers leaves done false until the timer sets expired
        // five seconds on.
        while (!done() && !expiry.expired &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
            // The wait drops and retakes the lock inside libpulse, so the annotations bracket it
            // the same way.
            lock_leaving();
            pa_threaded_mainloop_wait(loop_.get());
            lock_taken();
        }
        // Freed before returning, since expiry lives in this stack frame and the timer's callback
        // writes to it.
        if (timer != nullptr) {
            api->time_free(timer);
        }
        // Re-checked so that a timeout or a failed context returns false even though the loop
        // exited for them.
        return done();
    }

    // The reason the last request failed, as the page is told it.
    int last_error() const {
        // The context's own error wins; with none, a still-good context means await gave up on
        // time, and a dead one means the connection ended.
        int code = pa_context_errno(context_.get());
        if (code != PA_OK) {
            return code;
        }
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))
                   ? PA_ERR_TIMEOUT
                   : PA_ERR_CONNECTIONTERMINATED;
    }

    // With the lock held: runs an operation to its end.
    bool finish(pa_operation* started) {
        // Takes ownership so the operation is unreferenced on every path; a null pointer means the
        // request could not be sent at all.
        OperationHandle operation(started);
        if (!operation) {
            return false;
        }
        // Stops waiting once the operation leaves running; only done counts as success, so a
        // cancelled operation returns false.
        return await([&] {
                   return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING;
               }) &&
               pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
    }

  private:
    struct Expiry {
        pa_threaded_mainloop* loop;
        bool expired;
    };

    Connection() = default;

    // The state callback is set before the thread starts so no change is missed, and connecting
    // happens under the lock so await can sleep on it; NOAUTOSPAWN makes a missing server fail
    // here rather than start one.
    tl::expected<void, shell::AudioError> connect() {
        loop_.reset(pa_threaded_mainloop_new());
        if (!loop_) {
            return tl::unexpected(shell::backend_error("cannot create an event loop"));
        }
        context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), client_name));
        if (!context_) {
            return tl::unexpected(shell::backend_error("cannot create a context"));
        }
        pa_context_set_state_callback(context_.get(), on_state, loop_.get());
        if (pa_threaded_mainloop_start(loop_.get()) < 0) {
            return tl::unexpected(shell::backend_error("cannot start the event loop"));
        }
        LoopLock lock(loop_.get());
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return tl::unexpected(server_error(pa_context_errno(context_.get())));
        }
        // The reply limit applies here too: a server that accepts but never reaches ready fails
        // after five seconds with a timeout.
        if (!await([this] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; })) {
            return tl::unexpected(server_error(last_error()));
        }
        return {};
    }

    // Reads none of our data, so no InCallback; it only wakes await, whose predicate reads the
    // state itself.
    static void on_state(pa_context*, void* loop) noexcept {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static void on_expiry(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                          void* data) noexcept {
        auto* expiry = static_cast<Expiry*>(data);
        InCallback held;
        expiry->expired = true;
        pa_threaded_mainloop_signal(expiry->loop, 0);
    }

    // Declared first, freed last: the context belongs to this loop.
    MainloopHandle loop_;
    ContextHandle context_;
};

// What a source was when it was listed.
struct Source {
    // name is what later lookups and streams use; description, when the server gives one, is what
    // the device reports as its name.
    std::string name;
    std::optional<std::string> description;
};

struct SourceDetails {
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct SourceQuery {
    Connection* connection;
    std::optional<SourceDetails> found;
};

void on_source_details(pa_context*, const pa_source_info* info, int eol, void* data) noexcept {
    auto* query = static_cast<SourceQuery*>(data);
    InCallback held;
    // The callback also runs once with eol set, at the end or on failure, without an entry; every
    // call wakes the waiting finish.
    if (eol == 0 && info != nullptr) {
        query->found = SourceDetails{info->sample_spec, info->channel_map};
    }
    pa_threaded_mainloop_signal(query->connection->loop(), 0);
}

// Example: a 24-bit source is captured as f32, a 16-bit native-endian one as i16.
shell::SampleFormat captured_format(pa_sample_format_t native) {
    // The server converts every other format; float loses nothing of any of them.
    return native == PA_SAMPLE_S16NE ? shell::SampleFormat::i16 : shell::SampleFormat::f32;
}

// The stream's callbacks and what they hand the data to; its address is the
// callbacks' user data, so it stays put while the stream lives.
struct StreamSink {
    shell::DataHandler on_data;
    shell::ErrorHandler on_error;
    pa_threaded_mainloop* loop = nullptr;
    // Pieces of one callback's data, and data the server handed over unaligned.
    std::vector<std::uint8_t> gathered;
    std::vector<std::uint8_t> aligned;
    // Failures before the stream is live are the build's answer, not stream errors.
    bool live = false;
    bool reported = false;
    // The reason play gives once the stream is no longer ready; a failure without an error code is
    // recorded as killed.
    int failure = PA_ERR_KILLED;

    // DataHandler is a variant, and the handler it holds decides which sample type the bytes are
    // read as.
    void deliver(const void* data, std::size_t bytes) {
        if (std::holds_alternative<std::function<void(std::span<const std::int16_t>)>>(on_data)) {
            deliver_as<std::int16_t>(data, bytes);
        } else {
            deliver_as<float>(data, bytes);
        }
    }

    template <class Sample>
    void deliver_as(const void* data, std::size_t bytes) {
        auto& handler = std::get<std::function<void(std::span<const Sample>)>>(on_data);
        const auto* samples = static_cast<const Sample*>(data);
        // The server's memory need not suit Sample's alignment; a misaligned block is first copied
        // into aligned, whose heap storage does.
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(Sample) != 0) {
            aligned.assign(static_cast<const std::uint8_t*>(data),
                           static_cast<const std::uint8_t*>(data) + bytes);
            samples = reinterpret_cast<const Sample*>(aligned.data());
        }
        // A trailing partial sample is dropped: 642 bytes of i16 give 321 samples, and so do 643.
        handler(std::span<const Sample>(samples, bytes / sizeof(Sample)));
    }

    void report(const shell::AudioError& error) {
        // Only the first error reaches on_error; later failures of the same stream are swallowed.
        if (std::exchange(reported, true)) {
            return;
        }
        on_error(error);
    }
};

void on_stream_state(pa_stream* stream, void* data) noexcept {
    auto* sink = static_cast<StreamSink*>(data);
    InCallback held;
    guard_callback("audio stream state", [&] {
        // Only a failed state is acted on, but the loop is still signalled below for every change,
        // which connect's wait needs.
        if (pa_stream_get_state(stream) != PA_STREAM_FAILED) {
            return;
        }
        int code = pa_context_errno(pa_stream_get_context(stream));
        sink->failure = code == PA_OK ? PA_ERR_KILLED : code;
        // Before live is set, connect returns the failure itself, so on_error is not called for
        // it.
        if (sink->live) {
            sink->report(stream_error(sink->failure));
        }
    });
    pa_threaded_mainloop_signal(sink->loop, 0);
}

// Everything the server has for the stream goes to the handler as one buffer:
// one callback, one message to the page.
void on_stream_read(pa_stream* stream, std::size_t, void* data) noexcept {
    auto* sink = static_cast<StreamSink*>(data);
    InCallback held;
    guard_callback("audio stream data", [&] {
        sink->gathered.clear();
        // Drains everything readable now, fragment by fragment; each peeked fragment is dropped
        // after use, holes included.
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            // On a peek failure the error is reported and whatever was gathered so far is
            // discarded undelivered.
            if (pa_stream_peek(stream, &bytes, &size) < 0) {
                sink->report(server_error(pa_context_errno(pa_stream_get_context(stream))));
                return;
            }
            if (size == 0) {
                break;
            }
            // A hole carries no samples to pass on.
            if (bytes != nullptr) {
                // When this fragment is all there is, it goes straight from server memory without
                // a copy; 3840 readable bytes in two fragments of 1920 are instead gathered and
                // delivered once as 3840.
                if (sink->gathered.empty() && pa_stream_readable_size(stream) == size) {
                    sink->deliver(bytes, size);
                } else {
                    const auto* first = static_cast<const std::uint8_t*>(bytes);
                    sink->gathered.insert(sink->gathered.end(), first, first + size);
                }
            }
            pa_stream_drop(stream);
        }
        if (!sink->gathered.empty()) {
            sink->deliver(sink->gathered.data(), sink->gathered.size());
        }
    });
}

void on_stream_success(pa_stream*, int, void* loop) noexcept {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

class PulseStream final : public shell::InputStream {
  public:
    PulseStream(std::shared_ptr<Connection> connection, std::unique_ptr<StreamSink> sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Callbacks are cleared under the lock before the stream goes, so none can reach the sink,
    // which is freed after this body; connection_ keeps the loop alive until then.
    ~PulseStream() override {
        LoopLock lock(connection_->loop());
        if (stream_) {
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_disconnect(stream_.get());
            stream_.reset();
        }
    }

    // With the loop locked: connects corked and waits until the server has it.
    tl::expected<void, shell::AudioError> connect(const Source& source, const pa_sample_spec& spec,
                                                  const pa_channel_map& map) {
        // The caller holds the loop lock; the sink's heap address is the callbacks' user data and
        // stays fixed for the stream's life.
        stream_.reset(pa_stream_new(connection_->context(), "Microphone", &spec, &map));
        if (!stream_) {
            return tl::unexpected(stream_error(pa_context_errno(connection_->context())));
        }
        pa_stream_set_state_callback(stream_.get(), on_stream_state, sink_.get());
        pa_stream_set_read_callback(stream_.get(), on_stream_read, sink_.get());
        pa_buffer_attr wanted{};
        // Minus one lets the server choose that value; only the fragment size is asked for.
        wanted.maxlength = static_cast<std::uint32_t>(-1);
        wanted.tlength = static_cast<std::uint32_t>(-1);
        wanted.prebuf = static_cast<std::uint32_t>(-1);
        wanted.minreq = static_cast<std::uint32_t>(-1);
        // Example: 20 ms at 48000 Hz, one channel, f32 is 960 frames of 4 bytes, a fragsize of
        // 3840.
        wanted.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
        // Adjust-latency lets fragsize set the capture latency, don't-move keeps the stream on
        // this source rather than moving it elsewhere, and start-corked holds data back until
        // play.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_.get(), source.name.c_str(), &wanted, flags) < 0) {
            return tl::unexpected(stream_error(pa_context_errno(connection_->context())));
        }
        // Stops on ready or on any state that is no longer good, such as failed or terminated.
        bool ready = connection_->await([this] {
            auto state = pa_stream_get_state(stream_.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!ready || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
            int code = connection_->last_error();
            return tl::unexpected(stream_error(code));
        }
        // From here on, failures go to on_error through on_stream_state.
        sink_->live = true;
        return {};
    }

    tl::expected<void, shell::AudioError> play() override {
        LoopLock lock(connection_->loop());
        // A stream that failed since connect answers with the recorded failure, without asking the
        // server.
        if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
            return tl::unexpected(stream_error(sink_->failure));
        }
        // Uncorking starts the data flow; finish waits for the server's acknowledgement, within
        // the reply limit.
        if (!connection_->finish(
                pa_stream_cork(stream_.get(), 0, on_stream_success, connection_->loop()))) {
            return tl::unexpected(stream_error(connection_->last_error()));
        }
        return {};
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::unique_ptr<StreamSink> sink_;
    StreamHandle stream_;
};

class PulseDevice final : public shell::InputDevice {
  public:
    PulseDevice(std::shared_ptr<Connection> connection, Source source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    std::optional<std::string> name() const override { return source_.description; }

    // Channels, rate and format follow the source as the server reports it now, not as it was
    // listed.
    tl::expected<shell::InputConfig, shell::AudioError> default_input_config() const override {
        auto details = current_details();
        if (!details) {
            return tl::unexpected(details.error());
        }
        return shell::InputConfig{static_cast<std::uint16_t>(details->spec.channels),
                                  details->spec.rate, captured_format(details->spec.format)};
    }

    tl::expected<std::unique_ptr<shell::InputStream>, shell::AudioError> build_input_stream(
        const shell::InputConfig& config, shell::DataHandler on_data,
        shell::ErrorHandler on_error) override {
        // Only the two formats the sink can deliver are accepted; others are refused before the
        // server is asked.
        if (config.format != shell::SampleFormat::i16 &&
            config.format != shell::SampleFormat::f32) {
            return tl::unexpected(shell::AudioError{
                "The requested stream configuration is not supported by the device."});
        }
        // Re-queried so that a source removed since listing fails as unavailable before any stream
        // is attempted.
        auto details = current_details();
        if (!details) {
            return tl::unexpected(details.error());
        }
        pa_sample_spec spec{};
        spec.format =
            config.format == shell::SampleFormat::i16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        // A zero or out-of-range rate or channel count is refused as an invalid-argument error.
        if (pa_sample_spec_valid(&spec) == 0) {
            return tl::unexpected(stream_error(PA_ERR_INVALID));
        }
        pa_channel_map map = details->map;
        // The source's map is reused when the channel counts match; otherwise the default map for
        // the count is built, for example mono for one channel from a stereo source.
        if (map.channels != spec.channels) {
            pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        auto sink = std::make_unique<StreamSink>();
        sink->on_data = std::move(on_data);
        sink->on_error = std::move(on_error);
        sink->loop = connection_->loop();
        auto stream = std::make_unique<PulseStream>(connection_, std::move(sink));
        {
            LoopLock lock(connection_->loop());
            if (auto connected = stream->connect(source_, spec, map); !connected) {
                return tl::unexpected(connected.error());
            }
        }
        return stream;
    }

  private:
    // The source as the server has it now; gone when it was removed since.
    tl::expected<SourceDetails, shell::AudioError> current_details() const {
        // A source unplugged after listing gives a finished query without an entry, or a
        // missing-entity error, and both report the device unavailable; other failures carry the
        // server's reason.
        LoopLock lock(connection_->loop());
        SourceQuery query{connection_.get(), std::nullopt};
        bool done = connection_->finish(pa_context_get_source_info_by_name(
            connection_->context(), source_.name.c_str(), on_source_details, &query));
        if (query.found) {
            return *query.found;
        }
        if (done || is_device_gone(pa_context_errno(connection_->context()))) {
            return tl::unexpected(shell::device_not_available());
        }
        return tl::unexpected(server_error(connection_->last_error()));
    }

    std::shared_ptr<Connection> connection_;
    Source source_;
};

// Without a server there is still a default device, through which the
// failure reaches the page as the audio system's own error.
class UnreachableDevice final : public shell::InputDevice {
  public:
    explicit UnreachableDevice(shell::AudioError error) : error_(std::move(error)) {}
    std::optional<std::string> name() const override { return std::nullopt; }
    tl::expected<shell::InputConfig, shell::AudioError> default_input_config() const override {
        return tl::unexpected(error_);
    }
    tl::expected<std::unique_ptr<shell::InputStream>, shell::AudioError> build_input_stream(
        const shell::InputConfig&, shell::DataHandler, shell::ErrorHandler) override {
        return tl::unexpected(error_);
    }

  private:
    shell::AudioError error_;
};

// default_name is filled by the server-info query before listing starts, so on_source_listed can
// pick out the default while sources arrive.
struct SourceList {
    Connection* connection;
    std::vector<Source> sources;
    std::optional<std::string> default_name;
    std::optional<Source> default_source;
};

void on_source_listed(pa_context*, const pa_source_info* info, int eol, void* data) noexcept {
    auto* list = static_cast<SourceList*>(data);
    InCallback held;
    guard_callback("audio source list", [&] {
        // Monitor sources, which carry a sink's output, are left out, as are the end marker and
        // failures.
        if (eol != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) {
            return;
        }
        Source source{info->name, info->description != nullptr
                                      ? std::optional<std::string>(info->description)
                                      : std::nullopt};
        if (list->default_name && *list->default_name == source.name) {
            list->default_source = source;
        }
        list->sources.push_back(std::move(source));
    });
    pa_threaded_mainloop_signal(list->connection->loop(), 0);
}

// Only records the default source's name; matching it to a source happens while listing.
void on_server_info(pa_context*, const pa_server_info* info, void* data) noexcept {
    auto* list = static_cast<SourceList*>(data);
    InCallback held;
    guard_callback("audio server info", [&] {
        if (info != nullptr && info->default_source_name != nullptr) {
            list->default_name = info->default_source_name;
        }
    });
    pa_threaded_mainloop_signal(list->connection->loop(), 0);
}

class PulseHost final : public shell::AudioHost {
  public:
    // A connection or listing failure still yields a device that carries it; a default that is not
    // among the listed sources, such as a monitor, or no default at all, yields null.
    std::shared_ptr<shell::InputDevice> default_input_device() override {
        auto connection = shared_connection();
        if (!connection) {
            return std::make_shared<UnreachableDevice>(connection.error());
        }
        auto listed = list_sources(*connection, true);
        if (!listed) {
            return std::make_shared<UnreachableDevice>(listed.error());
        }
        if (!listed->default_source) {
            return nullptr;
        }
        return std::make_shared<PulseDevice>(*connection, *listed->default_source);
    }

    // Every listed non-monitor source becomes a device sharing the one connection; failures are
    // returned as the error instead.
    tl::expected<std::vector<std::shared_ptr<shell::InputDevice>>, shell::AudioError>
    input_devices() override {
        auto connection = shared_connection();
        if (!connection) {
            return tl::unexpected(connection.error());
        }
        auto listed = list_sources(*connection, false);
        if (!listed) {
            return tl::unexpected(listed.error());
        }
        std::vector<std::shared_ptr<shell::InputDevice>> devices;
        for (auto& source : listed->sources) {
            devices.push_back(std::make_shared<PulseDevice>(*connection, std::move(source)));
        }
        return devices;
    }

  private:
    // One connection for every query and stream: a server limits its clients,
    // and a storm of captures must not run into that limit. A new one is
    // opened only once the server has dropped the last.
    tl::expected<std::shared_ptr<Connection>, shell::AudioError> shared_connection() {
        std::lock_guard held(mutex_);
        // Checked under mutex_, so racing callers reopen at most once; streams on a replaced
        // connection keep it alive through their own shared pointers.
        if (connection_ && connection_->usable()) {
            return connection_;
        }
        auto opened = Connection::open();
        if (!opened) {
            return tl::unexpected(opened.error());
        }
        connection_ = *std::move(opened);
        return connection_;
    }

    // One lock spans both requests, with server info first when the default is wanted, so the name
    // is known before sources are listed.
    static tl::expected<SourceList, shell::AudioError> list_sources(
        const std::shared_ptr<Connection>& connection, bool with_default) {
        LoopLock lock(connection->loop());
        SourceList list{connection.get(), {}, std::nullopt, std::nullopt};
        if (with_default && !connection->finish(pa_context_get_server_info(
                                connection->context(), on_server_info, &list))) {
            return tl::unexpected(server_error(connection->last_error()));
        }
        if (!connection->finish(
                pa_context_get_source_info_list(connection->context(), on_source_listed, &list))) {
            return tl::unexpected(server_error(connection->last_error()));
        }
        return list;
    }

    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<shell::AudioHost> make_pulse_audio_host() {
    return std::make_shared<PulseHost>();
}

}  // namespace velmora::linux_shell
