// The built daemon's live 1080p desktop stream on a GNOME Wayland session (headless mutter,
// frames over PipeWire, software rendering) and on a wlroots one (headless sway, frames through
// screencopy, software rendering) beside the same daemon on an X display (Xvfb), each showing
// the same moving picture (stripes shifting every frame and a square crossing them, 30
// times a second), in one run. A test phone on the test relay opens every frame and
// acknowledges it at once.
//
// Figures: the daemon process's CPU time per delivered frame on each path
// ("gnome_cpu_ms_per_frame", "wlroots_cpu_ms_per_frame", "x11_cpu_ms_per_frame") and their
// ratios to X11 ("ratio" for GNOME, "wlroots_ratio"); the compositors' own CPU time per
// delivered frame on lines of their own, not counted ("mutter_cpu_ms_per_frame",
// "sway_cpu_ms_per_frame": software rendering of the moving client and the capture, which a GPU
// takes over on a real desktop); frames delivered a second on each; and the
// capture-to-phone latency on each ("…_p50_ms", "…_p95_ms"): from the grab's tick to the test
// phone holding the frame, socket and relay included. The tick is the frame's presentation time
// after the moment the phone asked for the stream, which is at or before the stream's start, so
// the latency is an upper bound, by the open request's one-way trip. Rounds alternate between
// the paths so that load from elsewhere weighs on both alike; each figure is the median of its
// rounds, and "load_average" says how busy the machine was.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/records/relay_wire_packet.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/sway_wayland_stack.h"
#include "test_support/test_phone.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kWarmUp = 2s;
constexpr auto kMeasured = 8s;
constexpr int kRounds = 3;

struct Measure {
  double cpuPerFrameMs = 0;
  double compositorPerFrameMs = 0;
  double framesPerSecond = 0;
  double p50 = 0;
  double p95 = 0;
};

RemoteApplicationPayload streamPayload(ApplicationPayloadType type, DesktopStreamFrame frame) {
  RemoteApplicationPayload payload{.type = type};
  payload.desktopStream = std::move(frame);
  return payload;
}

// One stream of the daemon serving with `environment`, watched for kMeasured after kWarmUp;
// `compositor` (0 for none) is the process whose CPU time is reported apart. False in `ok` when
// the daemon did not serve or the stream did not open.
Measure runStream(const std::vector<std::string>& environment, pid_t compositor, bool& ok) {
  Measure measure;
  RelayServedDaemon served(environment);
  TestPhone phone("PHONE-BENCH", "Bench Phone");
  ok = served.serve() && served.pairAndOpenSession(phone);
  if (!ok) return measure;
  const auto askedAt = Clock::now();
  served.sendStreamData(phone, streamPayload(ApplicationPayloadType::desktopStreamOpen,
                                             {.streamId = "bench", .maxPixelWidth = 1920}));

  std::vector<double> latencies;
  std::uint64_t frames = 0;
  double daemonStart = 0, compositorStart = 0;
  bool measuring = false;
  const auto measureFrom = Clock::now() + kWarmUp;
  const auto until = measureFrom + kMeasured;
  ok = false;
  while (Clock::now() < until) {
    if (!measuring && Clock::now() >= measureFrom) {
      measuring = true;
      daemonStart = cpuSecondsOfProcess(served.daemon->pid());
      compositorStart = compositor ? cpuSecondsOfProcess(compositor) : 0;
    }
    auto payload = served.nextPush(phone, 100ms);
    const auto arrived = Clock::now();
    if (!payload || !payload->desktopStream) continue;
    const DesktopStreamFrame& frame = *payload->desktopStream;
    if (frame.ended.value_or(false)) return measure;
    if (!frame.frameSequence) continue;
    ok = true;
    if (measuring) {
      ++frames;
      const auto grabbed =
          askedAt + std::chrono::milliseconds(frame.presentationMillis.value_or(0));
      latencies.push_back(std::chrono::duration<double, std::milli>(arrived - grabbed).count());
    }
    served.sendStreamData(phone,
                          streamPayload(ApplicationPayloadType::desktopStreamData,
                                        {.streamId = "bench", .ackSequence = frame.frameSequence}));
  }
  const double daemonCpu = cpuSecondsOfProcess(served.daemon->pid()) - daemonStart;
  const double compositorCpu = compositor ? cpuSecondsOfProcess(compositor) - compositorStart : 0;
  served.sendStreamData(
      phone, streamPayload(ApplicationPayloadType::desktopStreamClose, {.streamId = "bench"}));
  if (frames == 0) return measure;
  std::sort(latencies.begin(), latencies.end());
  measure.cpuPerFrameMs = daemonCpu * 1000 / static_cast<double>(frames);
  measure.compositorPerFrameMs = compositorCpu * 1000 / static_cast<double>(frames);
  measure.framesPerSecond =
      static_cast<double>(frames) / std::chrono::duration<double>(kMeasured).count();
  measure.p50 = latencies[latencies.size() / 2];
  measure.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  return measure;
}

double median(std::vector<Measure> runs, double Measure::*field) {
  std::sort(runs.begin(), runs.end(),
            [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
  return runs[runs.size() / 2].*field;
}

// The daemon's figures of one path, by its name.
void report(benchmark::State& state, const std::string& path, const std::vector<Measure>& runs) {
  state.counters[path + "_cpu_ms_per_frame"] = median(runs, &Measure::cpuPerFrameMs);
  state.counters[path + "_fps"] = median(runs, &Measure::framesPerSecond);
  state.counters[path + "_p50_ms"] = median(runs, &Measure::p50);
  state.counters[path + "_p95_ms"] = median(runs, &Measure::p95);
}

void BM_WaylandDesktopStream1080p(benchmark::State& state) {
  if (!XvfbDisplay::installed()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  GnomeWaylandStack stack;
  if (!stack.ready()) {
    state.SkipWithError(stack.whyNotReady().c_str());
    return;
  }
  XvfbDisplay display;
  if (!display.ready()) {
    state.SkipWithError(display.whyNotReady().c_str());
    return;
  }
  // The wlroots path is measured where sway can run here (as root); the others regardless.
  SwayWaylandStack sway;
  auto swayPicture = sway.ready() ? sway.startRecorder({"--moving", "--fps", "30"}) : nullptr;
  SpawnedProcess x11Picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display.environment()});
  auto waylandPicture = stack.startRecorder({"--moving", "--fps", "30"});
  if (x11Picture.waitForLine("ready") < 0 || !waylandPicture) {
    state.SkipWithError("a moving picture did not start");
    return;
  }
  std::vector<Measure> gnome, wlroots, x11;
  std::vector<double> loads;
  // A Wayland path that streams nothing is left out from then on, and the label says so.
  std::string failed;
  bool gnomeStreams = true;
  bool wlrootsStreams = swayPicture != nullptr;
  if (!swayPicture) {
    failed +=
        "no wlroots row: " +
        (sway.ready() ? std::string("its moving picture did not start") : sway.whyNotReady()) +
        "; ";
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      loads.push_back(loadAverage());
      bool ok = false;
      if (gnomeStreams) {
        const Measure measure = runStream(stack.environment(), stack.compositorPid(), ok);
        if (ok) gnome.push_back(measure);
        gnomeStreams = ok;
        if (!ok) failed += "the daemon streamed nothing on the GNOME session; ";
      }
      if (wlrootsStreams) {
        const Measure measure = runStream(sway.environment(), sway.compositorPid(), ok);
        if (ok) wlroots.push_back(measure);
        wlrootsStreams = ok;
        if (!ok) failed += "the daemon streamed nothing on the wlroots session; ";
      }
      x11.push_back(runStream({display.environment()}, 0, ok));
      if (!ok) {
        state.SkipWithError("the daemon streamed nothing on the X display");
        return;
      }
    }
  }
  std::sort(loads.begin(), loads.end());
  report(state, "x11", x11);
  const double x11Cpu = median(x11, &Measure::cpuPerFrameMs);
  // The Wayland paths beside X11; GNOME's ratio keeps its first name.
  const auto beside = [&](const std::string& path, const std::vector<Measure>& runs,
                          const std::string& ratio, const std::string& compositor) {
    if (runs.empty()) return;
    report(state, path, runs);
    state.counters[ratio] = x11Cpu > 0 ? median(runs, &Measure::cpuPerFrameMs) / x11Cpu : 0;
    state.counters[compositor + "_cpu_ms_per_frame"] = median(runs, &Measure::compositorPerFrameMs);
  };
  beside("gnome", gnome, "ratio", "mutter");
  beside("wlroots", wlroots, "wlroots_ratio", "sway");
  if (!failed.empty()) state.SetLabel(failed);
  state.counters["load_average"] = loads[loads.size() / 2];
}
BENCHMARK(BM_WaylandDesktopStream1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillane
