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
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_seconds.h"
#include "measured_desktop_stream.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "test_support/spawned_process.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
constexpr double kSeconds = 5;
constexpr int kRounds = 3;

// Our path on `display` for kSeconds.
StreamMeasure runOurs(const XvfbDisplay& display) {
  const std::string name = display.name();
  return measureDesktopStream({.capturer =
                                   [name] {
                                     return makeScreenCapturer(name, std::chrono::seconds(3),
                                                               PointerInGrabs::drawn);
                                   },
                               .changes = [name] { return makeScreenChangeMonitor(name); }},
                              1920, kSeconds, 1s);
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
StreamMeasure runFfmpeg(const XvfbDisplay& display) {
  StreamMeasure measure;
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
  std::vector<StreamMeasure> ours, theirs;
  std::vector<double> loads;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      loads.push_back(loadAverage());
      ours.push_back(runOurs(display));
      theirs.push_back(runFfmpeg(display));
    }
  }
  std::sort(loads.begin(), loads.end());
  const double oursCpu = medianOf(ours, &StreamMeasure::cpuPerFrameMs);
  const double theirCpu = medianOf(theirs, &StreamMeasure::cpuPerFrameMs);
  state.counters["ours_cpu_ms_per_frame"] = oursCpu;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirCpu;
  state.counters["ratio"] = theirCpu > 0 ? oursCpu / theirCpu : 0;
  state.counters["ours_frames"] = medianOf(ours, &StreamMeasure::frames);
  state.counters["p50_ms"] = medianOf(ours, &StreamMeasure::p50);
  state.counters["p95_ms"] = medianOf(ours, &StreamMeasure::p95);
  state.counters["load_average"] = loads[loads.size() / 2];
}
BENCHMARK(BM_DesktopStream1080p30BesideFfmpeg)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
