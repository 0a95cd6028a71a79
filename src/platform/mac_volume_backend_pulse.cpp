// The Linux volume backend: the default sink of the PulseAudio server. Each call connects
// afresh, so a change of the default sink between calls is followed. The level is the average
// of the sink's channel volumes over the normal volume; the server allows more than the normal
// volume, which reads as 100 %. Any sink's volume can be set in software, so a default sink is
// always adjustable.

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "platform/mac_volume_backend.h"
#include "platform/pulse_session.h"

namespace quillane {

std::int64_t volumePercentFromFraction(double fraction) {
  if (!(fraction > 0)) return 0;  // NaN reads as silent too
  return static_cast<std::int64_t>(std::round(std::min(fraction, 1.0) * 100));
}

namespace {

constexpr const char* kClientName = "quillane-remote-companion volume";
constexpr std::chrono::milliseconds kConnectTimeout{2000};

struct SinkState {
  std::string name;
  std::string description;
  std::uint8_t channels = 0;
  pa_volume_t averageVolume = PA_VOLUME_MUTED;
  bool muted = false;
};

class PulseMacVolumeBackend final : public MacVolumeBackend {
 public:
  std::optional<MacVolumeStatus> readStatus() override {
    std::optional<MacVolumeStatus> status;
    withDefaultSink([&](PulseSession&, const SinkState& sink) {
      status = MacVolumeStatus{
          .level = volumePercentFromFraction(static_cast<double>(sink.averageVolume) /
                                             static_cast<double>(PA_VOLUME_NORM)),
          .muted = sink.muted,
          .adjustable = true,
          .outputName = sink.description,
      };
    });
    return status;
  }

  std::optional<std::int64_t> readExactLevel() override {
    std::optional<std::int64_t> level;
    withDefaultSink([&](PulseSession&, const SinkState& sink) {
      level = std::llround(static_cast<double>(sink.averageVolume) * 100 /
                           static_cast<double>(PA_VOLUME_NORM));
    });
    return level;
  }

  void setLevel(std::int64_t percent) override {
    const std::int64_t loudest = static_cast<std::int64_t>(PA_VOLUME_MAX) * 100 / PA_VOLUME_NORM;
    const double fraction =
        static_cast<double>(std::clamp<std::int64_t>(percent, 0, loudest)) / 100;
    const auto volume = static_cast<pa_volume_t>(std::lround(fraction * PA_VOLUME_NORM));
    withDefaultSink([&](PulseSession& session, const SinkState& sink) {
      pa_cvolume volumes;
      pa_cvolume_set(&volumes, sink.channels, volume);
      session.await(pa_context_set_sink_volume_by_name(session.context(), sink.name.c_str(),
                                                       &volumes, signalDone, &session));
    });
  }

  void setMuted(bool muted) override {
    withDefaultSink([&](PulseSession& session, const SinkState& sink) {
      session.await(pa_context_set_sink_mute_by_name(session.context(), sink.name.c_str(),
                                                     muted ? 1 : 0, signalDone, &session));
    });
  }

 private:
  static void signalDone(pa_context*, int, void* userdata) {
    static_cast<PulseSession*>(userdata)->signal();
  }

  // Connects, finds the default sink and runs `work` with the loop's lock held. Does nothing
  // when there is no server or no default sink.
  static void withDefaultSink(const std::function<void(PulseSession&, const SinkState&)>& work) {
    try {
      PulseSession session(kClientName, kConnectTimeout);
      PulseLoopLock guard(session.loop());
      std::optional<PulseDefaults> defaults = session.readDefaults();
      if (!defaults || defaults->sinkName.empty()) return;

      struct Request {
        PulseSession* session;
        std::optional<SinkState> sink;
      } request{&session, std::nullopt};
      pa_operation* reading = pa_context_get_sink_info_by_name(
          session.context(), defaults->sinkName.c_str(),
          [](pa_context*, const pa_sink_info* info, int last, void* userdata) {
            auto* request = static_cast<Request*>(userdata);
            if (last == 0 && info) {
              request->sink = SinkState{
                  .name = info->name ? info->name : "",
                  .description = info->description ? info->description : "",
                  .channels = info->volume.channels,
                  .averageVolume = pa_cvolume_avg(&info->volume),
                  .muted = info->mute != 0,
              };
            }
            request->session->signal();
          },
          &request);
      if (!session.await(reading) || !request.sink || request.sink->channels == 0) return;
      work(session, *request.sink);
    } catch (const AudioDeviceError&) {
      // No server: nothing to read or set.
    }
  }
};

}  // namespace

std::unique_ptr<MacVolumeBackend> makeMacVolumeBackend() {
  return std::make_unique<PulseMacVolumeBackend>();
}

}  // namespace quillane
