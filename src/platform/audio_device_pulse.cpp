// The Linux audio device: a PulseAudio client on a threaded main loop of its own. Both streams
// are opened as s16le, 16 kHz, mono on the server's default source and sink, so the server
// resamples. A change of the default device of a stream in use, the loss of a device in use
// and the loss of the server are the configuration changes the owner of the device hears of.

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_device.h"
#include "platform/pulse_session.h"

namespace quillane {
namespace {

constexpr const char* kClientName = "quillane-remote-companion";
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::uint32_t kBytesPerSample = 2;
// Microphone blocks of 20 ms; a playback buffer of 60 ms refilled every 20 ms.
constexpr std::uint32_t kRecordFragmentBytes = 320 * kBytesPerSample;
constexpr std::uint32_t kPlaybackTargetBytes = 960 * kBytesPerSample;
constexpr std::uint32_t kPlaybackRequestBytes = 320 * kBytesPerSample;

constexpr pa_sample_spec kSampleSpec{
    .format = PA_SAMPLE_S16NE, .rate = AudioDevice::kSampleRate, .channels = 1};

class PulseAudioDevice final : public AudioDevice {
 public:
  ~PulseAudioDevice() override { stop(); }

  void start(bool capture, bool playback, Handlers handlers) override {
    handlers_ = std::move(handlers);
    capture_ = capture;
    playback_ = playback;
    try {
      open();
    } catch (...) {
      stop();
      throw;
    }
  }

  void stop() override {
    if (!session_) return;
    if (session_->onLoopThread()) {
      // From a handler the loop's lock is already held, and the loop cannot end its own
      // thread: another thread lets the connection go once this callback has returned.
      closeAll();
      std::thread([session = std::move(session_)]() mutable { session.reset(); }).detach();
      return;
    }
    {
      PulseLoopLock guard(session_->loop());
      closeAll();
    }
    session_.reset();
  }

 private:
  void open() {
    session_ = std::make_unique<PulseSession>(kClientName, kConnectTimeout);
    pa_context* context = session_->context();
    PulseLoopLock guard(session_->loop());
    pa_context_set_state_callback(context, onContextState, this);

    std::optional<PulseDefaults> defaults = session_->readDefaults();
    if (!defaults) {
      throw AudioDeviceError(AudioDeviceError::Cause::noServer, session_->lastErrorText());
    }
    if (capture_ && defaults->sourceName.empty()) {
      throw AudioDeviceError(AudioDeviceError::Cause::noInput, "no default source");
    }
    if (playback_ && defaults->sinkName.empty()) {
      throw AudioDeviceError(AudioDeviceError::Cause::noOutput, "no default sink");
    }
    defaults_ = *defaults;

    pa_context_set_subscribe_callback(context, onServerEvent, this);
    if (pa_operation* subscribing =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                     PA_SUBSCRIPTION_MASK_SINK |
                                                                     PA_SUBSCRIPTION_MASK_SOURCE),
                                 nullptr, nullptr)) {
      pa_operation_unref(subscribing);
    }

    if (capture_) {
      record_ = newStream("microphone");
      pa_stream_set_read_callback(record_, onReadable, this);
      const pa_buffer_attr attributes{.maxlength = static_cast<std::uint32_t>(-1),
                                      .tlength = static_cast<std::uint32_t>(-1),
                                      .prebuf = static_cast<std::uint32_t>(-1),
                                      .minreq = static_cast<std::uint32_t>(-1),
                                      .fragsize = kRecordFragmentBytes};
      if (pa_stream_connect_record(record_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        throw AudioDeviceError(AudioDeviceError::Cause::streamFailed, session_->lastErrorText());
      }
      awaitReady(record_);
    }
    if (playback_) {
      playbackStream_ = newStream("phone voice");
      pa_stream_set_write_callback(playbackStream_, onWritable, this);
      const pa_buffer_attr attributes{.maxlength = static_cast<std::uint32_t>(-1),
                                      .tlength = kPlaybackTargetBytes,
                                      .prebuf = static_cast<std::uint32_t>(-1),
                                      .minreq = kPlaybackRequestBytes,
                                      .fragsize = static_cast<std::uint32_t>(-1)};
      if (pa_stream_connect_playback(playbackStream_, nullptr, &attributes,
                                     PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        throw AudioDeviceError(AudioDeviceError::Cause::streamFailed, session_->lastErrorText());
      }
      awaitReady(playbackStream_);
    }
    ready_ = true;
  }

  pa_stream* newStream(const char* name) {
    pa_stream* stream = pa_stream_new(session_->context(), name, &kSampleSpec, nullptr);
    if (!stream) {
      throw AudioDeviceError(AudioDeviceError::Cause::streamFailed, session_->lastErrorText());
    }
    pa_stream_set_state_callback(stream, onStreamState, this);
    return stream;
  }

  // Loop's lock held.
  void awaitReady(pa_stream* stream) {
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return;
      if (!PA_STREAM_IS_GOOD(state)) {
        throw AudioDeviceError(AudioDeviceError::Cause::streamFailed, session_->lastErrorText());
      }
      pa_threaded_mainloop_wait(session_->loop());
    }
  }

  // Loop's lock held.
  void closeAll() {
    stopping_ = true;
    closeStream(record_);
    closeStream(playbackStream_);
    pa_context_set_subscribe_callback(session_->context(), nullptr, nullptr);
    pa_context_set_state_callback(session_->context(), nullptr, nullptr);
  }

  static void closeStream(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // Loop's lock held (every callback below runs with it).
  void reportChange() {
    if (stopping_ || !ready_ || changeReported_) return;
    changeReported_ = true;
    if (handlers_.configurationChanged) handlers_.configurationChanged();
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    self->session_->signal();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->reportChange();
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    self->session_->signal();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->reportChange();
  }

  static void onServerEvent(pa_context* context, pa_subscription_event_type_t event,
                            std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
      // Which default changed, if any, is in the server's information.
      if (pa_operation* reading = pa_context_get_server_info(context, onServerInfo, self)) {
        pa_operation_unref(reading);
      }
      return;
    }
    // A device in use went away. Volume and state changes of devices are not configuration.
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK && self->playbackStream_ &&
         pa_stream_get_device_index(self->playbackStream_) == index) ||
        (facility == PA_SUBSCRIPTION_EVENT_SOURCE && self->record_ &&
         pa_stream_get_device_index(self->record_) == index)) {
      self->reportChange();
    }
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    if (!info || self->stopping_) return;
    const PulseDefaults now{
        .sinkName = info->default_sink_name ? info->default_sink_name : "",
        .sourceName = info->default_source_name ? info->default_source_name : "",
    };
    const bool changed = (self->playback_ && now.sinkName != self->defaults_.sinkName) ||
                         (self->capture_ && now.sourceName != self->defaults_.sourceName);
    if (changed) self->reportChange();
  }

  static void onReadable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) carries no samples.
      const std::size_t count = bytes / kBytesPerSample;
      if (data && count > 0 && !self->stopping_ && self->handlers_.captured) {
        self->captureBuffer_.resize(count);
        std::memcpy(self->captureBuffer_.data(), data, count * kBytesPerSample);
        self->handlers_.captured(self->captureBuffer_);
      }
      pa_stream_drop(stream);
    }
  }

  static void onWritable(pa_stream* stream, std::size_t requested, void* userdata) {
    auto* self = static_cast<PulseAudioDevice*>(userdata);
    void* data = nullptr;
    std::size_t bytes = requested;
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
    const std::size_t count = bytes / kBytesPerSample;
    std::span<std::int16_t> out(static_cast<std::int16_t*>(data), count);
    std::size_t filled = 0;
    if (!self->stopping_ && self->handlers_.render) {
      filled = std::min(self->handlers_.render(out), count);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), std::int16_t{0});
    pa_stream_write(stream, data, count * kBytesPerSample, nullptr, 0, PA_SEEK_RELATIVE);
  }

  Handlers handlers_;
  bool capture_ = false;
  bool playback_ = false;
  std::unique_ptr<PulseSession> session_;
  // Under the loop's lock once the session exists.
  pa_stream* record_ = nullptr;
  pa_stream* playbackStream_ = nullptr;
  PulseDefaults defaults_;
  bool ready_ = false;
  bool stopping_ = false;
  bool changeReported_ = false;
  std::vector<std::int16_t> captureBuffer_;
};

}  // namespace

std::unique_ptr<AudioDevice> makeAudioDevice() { return std::make_unique<PulseAudioDevice>(); }

}  // namespace quillane
