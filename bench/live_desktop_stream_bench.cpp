// The live desktop stream at 1080p30 under an Xvfb of the benchmark's own with a moving picture:
// the daemon's whole path (change report, grab, colour conversion, H.264 encoding, sealing, and
// the push written to a socket) beside `ffmpeg -f x11grab ... -c:v libx264` at the same preset,
// tune and bit rate on the same display in the same run. Reports CPU time per frame for both
// ("cpu_ms_per_frame", and "ratio" = ours ÷ ffmpeg's) and the capture-to-socket latency of
// ours ("p50_ms", "p95_ms": from the start of a grab to the end of the socket write of its
// frame).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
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
#include "test_support/spawned_process.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 5;
constexpr int kRounds = 3;

// The relay as the stream sees it: each pushed envelope goes out as a relay packet written to a
// local socket, whose far end is drained by a thread of its own.
class SocketRelayConnector : public OutboundRelayConnector {
 public:
  SocketRelayConnector() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_);
    drain_ = std::thread([this] {
      char buffer[1 << 16];
      while (::read(sockets_[1], buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~SocketRelayConnector() override {
    ::shutdown(sockets_[0], SHUT_RDWR);
    drain_.join();
    ::close(sockets_[0]);
    ::close(sockets_[1]);
  }
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, PushPacing) override {
    const std::string text =
        encodeJsonText(RelayWirePacket{.kind = std::string(RelayWirePacket::kindEnvelopeBatch),
                                       .envelopes = std::move(envelopes)},
                       DateForm::wireMillis);
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(sockets_[0], text.data() + written, text.size() - written);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    if (afterPush) afterPush(Clock::now());
    return true;
  }
  bool isConnected() override { return true; }
  std::optional<PairingRelayCredentials> pairingRelayCredentials() override { return {}; }

  std::function<void(Clock::time_point)> afterPush;

 private:
  int sockets_[2] = {-1, -1};
  std::thread drain_;
};

struct Measure {
  double cpuPerFrameMs = 0;
  double p50 = 0;
  double p95 = 0;
  double frames = 0;
};

// Our path on `display` for kSeconds.
Measure runOurs(const XvfbDisplay& display) {
  CoordinatorHarness harness;
  auto relay = std::make_shared<SocketRelayConnector>();
  harness.coordinator->setOutboundRelayConnector(relay);
  TestPhone phone;
  phone.registerWith(*harness.deviceRegistry);
  harness.openSession(phone, harness.clockNow);
  const std::string sessionId = phone.session()->sessionId();

  std::mutex lock;
  std::deque<Clock::time_point> grabStarts;
  std::vector<double> latencies;
  bool measuring = false;
  std::shared_ptr<LiveVideoHub> hub;
  auto hubContext = harness.coordinator->liveStreamHubContext();
  hub = std::make_shared<LiveVideoHub>(
      hubContext,
      LiveVideoHub::Pieces{
          .desktopVideoSourceFactory = [&]() -> std::shared_ptr<DesktopVideoSource> {
            auto pieces = ScreenVideoSource::piecesOver(
                std::shared_ptr<ScreenCapturer>(makeScreenCapturer(display.name())),
                std::shared_ptr<ScreenChangeMonitor>(makeScreenChangeMonitor(display.name())));
            auto grab = pieces.grab;
            pieces.grab = [&, grab](const ScreenVideoSource::Monitor& area,
                                    const ScreenVideoSource::PictureUse& use) {
              {
                std::lock_guard guard(lock);
                grabStarts.push_back(Clock::now());
              }
              return grab(area, use);
            };
            return std::make_shared<ScreenVideoSource>(pieces);
          },
          .inputController = std::make_shared<FakeDesktopInputController>(),
      });
  harness.coordinator->setLiveDesktopHub(hub);
  relay->afterPush = [&](Clock::time_point done) {
    std::lock_guard guard(lock);
    if (grabStarts.empty()) return;
    if (measuring) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(done - grabStarts.front()).count());
    }
    grabStarts.pop_front();
  };
  const auto reply = hub->openLiveDesktopStream(
      DesktopStreamFrame{.streamId = "bench", .maxPixelWidth = 1920},
      harness.coordinator->liveSessionContext(sessionId, harness.clockNow), "ql-chan-bench",
      phone.deviceId(), CoordinatorHarness::firstRunPolicy());
  Measure measure;
  if (!reply.desktopStream || reply.desktopStream->ended) return measure;
  auto stream = hub->streamOf(sessionId);
  // The phone acknowledges everything at once, so flow control never drops.
  std::atomic<bool> acking{true};
  std::thread acker([&] {
    while (acking) {
      stream->phoneAcknowledged(stream->flowState().sentSequence);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm up
  {
    std::lock_guard guard(lock);
    measuring = true;
  }
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  const std::uint64_t sentStart = stream->flowState().sentSequence;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const std::uint64_t sent = stream->flowState().sentSequence - sentStart;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  {
    std::lock_guard guard(lock);
    measuring = false;
  }
  acking = false;
  acker.join();
  hub->closeAllLiveDesktopStreams("bench over");
  std::lock_guard guard(lock);
  std::sort(latencies.begin(), latencies.end());
  measure.frames = static_cast<double>(sent);
  measure.cpuPerFrameMs = sent ? cpu * 1000 / static_cast<double>(sent) : 0;
  if (!latencies.empty()) {
    measure.p50 = latencies[latencies.size() / 2];
    measure.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return measure;
}

// FFmpeg's grab and encode of the same display for kSeconds.
Measure runFfmpeg(const XvfbDisplay& display) {
  Measure measure;
  const int frames = static_cast<int>(kSeconds * 30);
  const std::string command =
      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 "
      "-video_size 1920x1080 -i " +
      display.name() + " -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset superfast -tune zerolatency -b:v 4M -maxrate 6M -bufsize 6M "
      "-f null - 2>/dev/null";
  const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) return measure;
  measure.frames = frames;
  measure.cpuPerFrameMs = (cpuSeconds(RUSAGE_CHILDREN) - cpuStart) * 1000 / frames;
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
  // Rounds alternate between the two, so that load from elsewhere on the machine weighs on
  // both alike; each figure is the median of its rounds.
  std::vector<Measure> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(runOurs(display));
      theirs.push_back(runFfmpeg(display));
    }
  }
  auto median = [](std::vector<Measure> runs, double Measure::*field) {
    std::sort(runs.begin(), runs.end(),
              [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
  };
  const double oursCpu = median(ours, &Measure::cpuPerFrameMs);
  const double theirCpu = median(theirs, &Measure::cpuPerFrameMs);
  state.counters["ours_cpu_ms_per_frame"] = oursCpu;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirCpu;
  state.counters["ratio"] = theirCpu > 0 ? oursCpu / theirCpu : 0;
  state.counters["ours_frames"] = median(ours, &Measure::frames);
  state.counters["p50_ms"] = median(ours, &Measure::p50);
  state.counters["p95_ms"] = median(ours, &Measure::p95);
}
BENCHMARK(BM_DesktopStream1080p30BesideFfmpeg)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
