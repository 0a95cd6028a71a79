#pragma once
// One live desktop stream through the daemon's whole path (change report, pointer, grab, colour
// conversion, H.264 encoding, sealing, and the push through the real relay connector to the
// test relay, where a test phone opens every frame and acknowledges it over the relay), over a
// screen capturer and change monitor of the caller's choice, measured for a while: the CPU time
// of the daemon's threads per delivered frame (not the test relay's nor the test phone's), and
// the capture-to-phone latency (from the tick that grabbed a picture to the test phone holding
// its frame, so socket, relay and phone included).
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/video/live_desktop_stream.h"
#include "core/video/live_video_hub.h"
#include "core/video/screen_video_source.h"
#include "cpu_seconds.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/fake_desktop_input_controller.h"
#include "test_support/harness_relay_connector.h"
#include "test_support/test_relay.h"
#include "thread_cpu.h"

namespace quillane {

struct StreamMeasure {
  double cpuPerFrameMs = 0;
  double p50 = 0;
  double p95 = 0;
  double frames = 0;
  // CPU time of the process given as the compositor, per delivered frame.
  double compositorPerFrameMs = 0;
  // Why nothing was measured, or empty.
  std::string failure;
};

// What a stream grabs from: a new capturer and change monitor each time.
struct ScreenPieces {
  std::function<std::unique_ptr<ScreenCapturer>()> capturer;
  std::function<std::unique_ptr<ScreenChangeMonitor>()> changes;
};

// A screen source whose grabs note when they began, so that each frame's presentation time
// finds the tick it was grabbed at.
class TimedScreenSource : public DesktopVideoSource {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedScreenSource(const ScreenPieces& screen) {
    auto pieces =
        ScreenVideoSource::piecesOver(std::shared_ptr<ScreenCapturer>(screen.capturer()),
                                      std::shared_ptr<ScreenChangeMonitor>(screen.changes()));
    auto grab = pieces.grab;
    pieces.grab = [this, grab](const ScreenVideoSource::Monitor& area,
                               const ScreenVideoSource::PictureUse& use) {
      {
        std::lock_guard guard(lock);
        grabStarts.push_back(Clock::now());
      }
      return grab(area, use);
    };
    inner = std::make_shared<ScreenVideoSource>(pieces);
  }
  DesktopVideoGeometry start(std::optional<std::uint32_t> displayID, int maxPixelWidth, int fps,
                             FrameCallback onFrame, StopCallback onStopped) override {
    return inner->start(
        displayID, maxPixelWidth, fps,
        [this, onFrame](VideoPixelBufferRef picture, MediaTime time) {
          {
            std::lock_guard guard(lock);
            if (!grabStarts.empty()) {
              grabbedAt[time.millis().value_or(0)] = grabStarts.back();
              grabStarts.clear();
            }
          }
          onFrame(std::move(picture), time);
        },
        std::move(onStopped));
  }
  void stop() override { inner->stop(); }
  void refresh() override { inner->refresh(); }
  std::optional<DesktopVideoGeometry> currentGeometry() override {
    return inner->currentGeometry();
  }

  std::optional<Clock::time_point> grabbed(std::int64_t millis) {
    std::lock_guard guard(lock);
    auto found = grabbedAt.find(millis);
    if (found == grabbedAt.end()) return std::nullopt;
    const auto at = found->second;
    grabbedAt.erase(grabbedAt.begin(), std::next(found));
    return at;
  }

 private:
  std::shared_ptr<ScreenVideoSource> inner;
  std::mutex lock;
  std::vector<Clock::time_point> grabStarts;
  std::map<std::int64_t, Clock::time_point> grabbedAt;
};

// Streams `screen` at up to `maxPixelWidth` to a test phone and measures `seconds` after the
// first frame and `warmUp`; `compositor` (0 for none) is a process whose CPU time over the same
// while is reported apart.
inline StreamMeasure measureDesktopStream(const ScreenPieces& screen, int maxPixelWidth,
                                          double seconds, std::chrono::milliseconds warmUp,
                                          pid_t compositor = 0) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const std::string channel = "ql-chan-bench";
  StreamMeasure measure;
  CoordinatorHarness harness;
  TestRelay relay;
  std::shared_ptr<TimedScreenSource> source;
  auto hub = std::make_shared<LiveVideoHub>(
      harness.realTimeHubContext(),
      LiveVideoHub::Pieces{
          .desktopVideoSourceFactory = [&]() -> std::shared_ptr<DesktopVideoSource> {
            source = std::make_shared<TimedScreenSource>(screen);
            return source;
          },
          .inputController = std::make_shared<FakeDesktopInputController>(),
      });
  harness.installHubs({.desktop = hub});
  auto connector = startHarnessRelayConnector(harness, relay.url(), channel);
  const auto deadline = Clock::now() + 10s;
  while (!relay.macIsOnChannel(channel) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  TestPhone phone;
  harness.pairAndOpenSession(phone);
  const std::string sessionId = phone.session()->sessionId();
  const auto reply = hub->openLiveDesktopStream(
      DesktopStreamFrame{.streamId = "bench", .maxPixelWidth = maxPixelWidth},
      harness.pushRouter->liveSessionContext(sessionId, harness.now()), channel, phone.deviceId(),
      CoordinatorHarness::firstRunPolicy());
  if (!reply.desktopStream || reply.desktopStream->ended) {
    measure.failure = "the stream did not open: " +
                      (reply.desktopStream ? reply.desktopStream->notice.value_or("") : "");
    return measure;
  }

  // The phone: opens every frame as it arrives and acknowledges it over the relay.
  std::mutex lock;
  std::vector<double> latencies;
  std::atomic<bool> measuring{false}, reading{true};
  std::atomic<std::uint64_t> received{0};
  std::optional<std::string> ended;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "bench-phone");
    while (reading) {
      auto text = relay.nextFromMac(channel, 100ms);
      if (!text) continue;
      const auto arrived = Clock::now();
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        const auto payload = phone.open(envelope, harness.now());
        if (payload.desktopStream && payload.desktopStream->ended.value_or(false)) {
          std::lock_guard guard(lock);
          ended = payload.desktopStream->notice.value_or("");
        }
        if (!payload.desktopStream || !payload.desktopStream->frameSequence) continue;
        const auto grabbed = source->grabbed(payload.desktopStream->presentationMillis.value_or(0));
        ++received;
        if (measuring && grabbed) {
          std::lock_guard guard(lock);
          latencies.push_back(
              std::chrono::duration<double, std::milli>(arrived - *grabbed).count());
        }
        RemoteApplicationPayload ack{.type = ApplicationPayloadType::desktopStreamData};
        ack.desktopStream = DesktopStreamFrame{.streamId = "bench",
                                               .ackSequence = payload.desktopStream->frameSequence};
        relay.sendToMac(
            channel,
            encodeJsonText(RelayWirePacket{.kind = "envelope",
                                           .envelope = phone.seal(ack, channel, harness.now())},
                           DateForm::wireMillis));
      }
    }
  });
  auto stopped = [&] {
    std::lock_guard guard(lock);
    return ended.has_value();
  };
  // Opening a compositor's sharing session may take a while: the warm-up runs from the first
  // frame.
  const auto firstLimit = Clock::now() + 30s;
  while (received == 0 && !stopped() && Clock::now() < firstLimit) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(warmUp);
  const std::set<std::string> notOurs{"test-relay", "bench-phone"};
  const double cpuStart = cpuSeconds(RUSAGE_SELF) - cpuSecondsOfThreadsNamed(notOurs);
  const double compositorStart = compositor ? cpuSecondsOfProcess(compositor) : 0;
  const auto framesBefore = received.load();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuSecondsOfThreadsNamed(notOurs) - cpuStart;
  const double compositorCpu = compositor ? cpuSecondsOfProcess(compositor) - compositorStart : 0;
  const auto frames = received.load() - framesBefore;
  reading = false;
  reader.join();
  hub->closeAllLiveDesktopStreams("bench over");
  connector->stop();
  std::lock_guard guard(lock);
  if (ended) {
    measure.failure = "the stream ended: " + *ended;
    return measure;
  }
  if (frames == 0) {
    measure.failure = "no frame came";
    return measure;
  }
  std::sort(latencies.begin(), latencies.end());
  measure.frames = static_cast<double>(frames);
  measure.cpuPerFrameMs = cpu * 1000 / static_cast<double>(frames);
  measure.compositorPerFrameMs = compositorCpu * 1000 / static_cast<double>(frames);
  if (!latencies.empty()) {
    measure.p50 = latencies[latencies.size() / 2];
    measure.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return measure;
}

// The median of `field` over `runs`.
inline double medianOf(std::vector<StreamMeasure> runs, double StreamMeasure::*field) {
  std::sort(runs.begin(), runs.end(),
            [&](const StreamMeasure& a, const StreamMeasure& b) { return a.*field < b.*field; });
  return runs[runs.size() / 2].*field;
}

}  // namespace quillane
