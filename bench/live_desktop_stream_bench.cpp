// The live desktop stream at 1080p30 under an Xvfb of the benchmark's own with a moving picture:
// the daemon's whole path (change report, pointer, grab, colour conversion, H.264 encoding,
// sealing, and the push through the real relay connector to the test relay, where a test phone
// opens every frame and acknowledges it over the relay) beside `ffmpeg -f x11grab ... -c:v
// libx264` at the same preset, tune and bit rate on the same display in the same run.
//
// Figures: CPU time per frame for both ("ours_cpu_ms_per_frame", "ffmpeg_cpu_ms_per_frame",
// "ratio" = ours ÷ ffmpeg's), and the capture-to-phone latency of ours ("p50_ms", "p95_ms": from
// the tick that grabbed a picture to the test phone holding its frame, so socket, relay and
// phone included). Fair to both: ours counts the daemon's threads only (not the test relay's nor
// the test phone's); ffmpeg's start-up is left out by running it for two lengths and dividing
// the difference of its CPU time by the difference of its frames. Rounds alternate between the
// two so that load from elsewhere weighs on both alike; each figure is the median of its rounds,
// and "load_average" says how busy the machine was.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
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
#include "test_support/spawned_process.h"
#include "test_support/test_relay.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr double kSeconds = 5;
constexpr int kRounds = 3;
const std::string kChannel = "ql-chan-bench";

struct Measure {
  double cpuPerFrameMs = 0;
  double p50 = 0;
  double p95 = 0;
  double frames = 0;
};

// A screen source whose grabs note when they began, so that each frame's presentation time
// finds the tick it was grabbed at.
class TimedScreenSource : public DesktopVideoSource {
 public:
  explicit TimedScreenSource(const std::string& display) {
    auto pieces = ScreenVideoSource::piecesOver(
        std::shared_ptr<ScreenCapturer>(
            makeScreenCapturer(display, std::chrono::seconds(3), PointerInGrabs::drawn)),
        std::shared_ptr<ScreenChangeMonitor>(makeScreenChangeMonitor(display)));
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

// Our path on `display` for kSeconds.
Measure runOurs(const XvfbDisplay& display) {
  Measure measure;
  CoordinatorHarness harness;
  TestRelay relay;
  std::shared_ptr<TimedScreenSource> source;
  auto hub = std::make_shared<LiveVideoHub>(
      harness.realTimeHubContext(),
      LiveVideoHub::Pieces{
          .desktopVideoSourceFactory = [&]() -> std::shared_ptr<DesktopVideoSource> {
            source = std::make_shared<TimedScreenSource>(display.name());
            return source;
          },
          .inputController = std::make_shared<FakeDesktopInputController>(),
      });
  harness.installHubs({.desktop = hub});
  auto connector = startHarnessRelayConnector(harness, relay.url(), kChannel);
  const auto deadline = Clock::now() + 10s;
  while (!relay.macIsOnChannel(kChannel) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  TestPhone phone;
  harness.pairAndOpenSession(phone);
  const std::string sessionId = phone.session()->sessionId();
  const auto reply =
      hub->openLiveDesktopStream(DesktopStreamFrame{.streamId = "bench", .maxPixelWidth = 1920},
                                 harness.pushRouter->liveSessionContext(sessionId, harness.now()),
                                 kChannel, phone.deviceId(), CoordinatorHarness::firstRunPolicy());
  if (!reply.desktopStream || reply.desktopStream->ended) return measure;

  // The phone: opens every frame as it arrives and acknowledges it over the relay.
  std::mutex lock;
  std::vector<double> latencies;
  std::atomic<bool> measuring{false}, reading{true};
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "bench-phone");
    while (reading) {
      auto text = relay.nextFromMac(kChannel, 100ms);
      if (!text) continue;
      const auto arrived = Clock::now();
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        const auto payload = phone.open(envelope, harness.now());
        if (!payload.desktopStream || !payload.desktopStream->frameSequence) continue;
        const auto grabbed = source->grabbed(payload.desktopStream->presentationMillis.value_or(0));
        if (measuring) {
          ++received;
          if (grabbed) {
            std::lock_guard guard(lock);
            latencies.push_back(
                std::chrono::duration<double, std::milli>(arrived - *grabbed).count());
          }
        }
        RemoteApplicationPayload ack{.type = ApplicationPayloadType::desktopStreamData};
        ack.desktopStream = DesktopStreamFrame{.streamId = "bench",
                                               .ackSequence = payload.desktopStream->frameSequence};
        relay.sendToMac(
            kChannel,
            encodeJsonText(RelayWirePacket{.kind = "envelope",
                                           .envelope = phone.seal(ack, kChannel, harness.now())},
                           DateForm::wireMillis));
      }
    }
  });
  std::this_thread::sleep_for(1s);  // warm up
  const std::set<std::string> notOurs{"test-relay", "bench-phone"};
  const double cpuStart = cpuSeconds(RUSAGE_SELF) - cpuSecondsOfThreadsNamed(notOurs);
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  measuring = false;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuSecondsOfThreadsNamed(notOurs) - cpuStart;
  const auto frames = received.load();
  reading = false;
  reader.join();
  hub->closeAllLiveDesktopStreams("bench over");
  connector->stop();
  std::lock_guard guard(lock);
  std::sort(latencies.begin(), latencies.end());
  measure.frames = static_cast<double>(frames);
  measure.cpuPerFrameMs = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
  if (!latencies.empty()) {
    measure.p50 = latencies[latencies.size() / 2];
    measure.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return measure;
}

// FFmpeg's CPU time (its own process) for grabbing and encoding `frames` frames of the display.
double ffmpegCpuSeconds(const XvfbDisplay& display, int frames) {
  const std::string command =
      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 "
      "-video_size 1920x1080 -i " +
      display.name() + " -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset superfast -tune zerolatency -b:v 4M -maxrate 6M -bufsize 6M "
      "-f null - 2>/dev/null";
  const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) return -1;
  return cpuSeconds(RUSAGE_CHILDREN) - cpuStart;
}

// FFmpeg's CPU time per frame with its start-up left out: a short run and a long one differ
// only in frames.
Measure runFfmpeg(const XvfbDisplay& display) {
  Measure measure;
  constexpr int kShort = 30;
  const int longer = kShort + static_cast<int>(kSeconds * 30);
  const double shortCpu = ffmpegCpuSeconds(display, kShort);
  const double longCpu = ffmpegCpuSeconds(display, longer);
  if (shortCpu < 0 || longCpu < 0) return measure;
  measure.frames = longer - kShort;
  measure.cpuPerFrameMs = (longCpu - shortCpu) * 1000 / measure.frames;
  return measure;
}

void BM_DesktopStream1080p30BesideFfmpeg(benchmark::State& state) {
  if (!XvfbDisplay::installed() || ::access("/usr/bin/ffmpeg", X_OK) != 0) {
    state.SkipWithError("Xvfb or ffmpeg is not installed");
    return;
  }
  XvfbDisplay display;
  if (!display.ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  SpawnedProcess picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display.environment()});
  if (picture.waitForLine("ready") < 0) {
    state.SkipWithError("the moving picture did not start");
    return;
  }
  std::vector<Measure> ours, theirs;
  std::vector<double> loads;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      loads.push_back(loadAverage());
      ours.push_back(runOurs(display));
      theirs.push_back(runFfmpeg(display));
    }
  }
  auto median = [](std::vector<Measure> runs, double Measure::*field) {
    std::sort(runs.begin(), runs.end(),
              [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
  };
  std::sort(loads.begin(), loads.end());
  const double oursCpu = median(ours, &Measure::cpuPerFrameMs);
  const double theirCpu = median(theirs, &Measure::cpuPerFrameMs);
  state.counters["ours_cpu_ms_per_frame"] = oursCpu;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirCpu;
  state.counters["ratio"] = theirCpu > 0 ? oursCpu / theirCpu : 0;
  state.counters["ours_frames"] = median(ours, &Measure::frames);
  state.counters["p50_ms"] = median(ours, &Measure::p50);
  state.counters["p95_ms"] = median(ours, &Measure::p95);
  state.counters["load_average"] = loads[loads.size() / 2];
}
BENCHMARK(BM_DesktopStream1080p30BesideFfmpeg)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
