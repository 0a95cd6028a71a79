// The live 1080p desktop stream on a GNOME Wayland session (headless mutter, frames over
// PipeWire, software rendering) and on a wlroots one (headless sway, frames through screencopy,
// software rendering) beside the same stream on an X display (Xvfb), in one run, each
// showing the same moving picture (stripes shifting every frame and a square crossing them) at
// the same rate. Both go through the daemon's whole path to a test phone on the test relay (see
// measured_desktop_stream.h), over the backend the daemon picks for that session.
//
// Figures: the daemon's CPU time per delivered frame on each path ("gnome_cpu_ms_per_frame",
// "x11_cpu_ms_per_frame", "wlroots_cpu_ms_per_frame") and their ratios ("ratio": GNOME ÷ X11,
// "wlroots_ratio": wlroots ÷ X11); the compositors' own CPU time per delivered frame on lines of
// their own, not counted ("mutter_cpu_ms_per_frame", "sway_cpu_ms_per_frame": software
// rendering of the moving client and of the capture, which a GPU takes over on a real desktop);
// frames delivered a second on each ("…_fps"); and the capture-to-phone latency on each
// ("…_p50_ms", "…_p95_ms"). Rounds alternate between the paths so that load from elsewhere weighs
// on both alike; each figure is the median of its rounds, and "load_average" says how busy the
// machine was. The wlroots path is measured where sway can run (as root: it runs as a user made for
// it); where it cannot, the label says why. QUILLANE_BENCH_FPS sets the picture's rate (30 when
// unset): software rendering caps what mutter delivers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "measured_desktop_stream.h"
#include "platform/desktop_backend.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/spawned_process.h"
#include "test_support/sway_wayland_stack.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
constexpr double kSeconds = 8;
constexpr int kRounds = 3;

ScreenPieces piecesOf(DesktopBackendKind kind, const DesktopBackendOptions& options) {
  const DesktopBackend backend = makeDesktopBackend(kind, options);
  return {.capturer = backend.makeCapturer, .changes = backend.makeChangeMonitor};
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
  const char* fpsSetting = std::getenv("QUILLANE_BENCH_FPS");
  const std::string fps = fpsSetting && std::atoi(fpsSetting) > 0 ? fpsSetting : "30";
  SpawnedProcess x11Picture({QUILLANE_X11_MOVING_PICTURE, "--fps", fps}, {display.environment()});
  auto waylandPicture = stack.startRecorder({"--moving", "--fps", fps});
  if (x11Picture.waitForLine("ready") < 0 || !waylandPicture) {
    state.SkipWithError("a moving picture did not start");
    return;
  }
  const ScreenPieces gnomePieces =
      piecesOf(DesktopBackendKind::gnomeWayland,
               {.sessionBusAddress = stack.busAddress(),
                .pipeWireSocket = (stack.runtimeFolder() / "pipewire-0").string()});
  const ScreenPieces x11Pieces = piecesOf(DesktopBackendKind::x11, {.x11Display = display.name()});
  SwayWaylandStack sway;
  const auto swayPicture = sway.ready() ? sway.startRecorder({"--moving", "--fps", fps}) : nullptr;
  const ScreenPieces wlrootsPieces =
      piecesOf(DesktopBackendKind::wlroots, {.waylandDisplay = sway.socket()});
  std::string wlrootsLeftOut;
  if (!swayPicture) {
    wlrootsLeftOut = sway.ready() ? "the moving picture did not start on sway" : sway.whyNotReady();
  }

  std::vector<StreamMeasure> gnome, x11, wlroots;
  std::vector<double> loads;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      loads.push_back(loadAverage());
      gnome.push_back(measureDesktopStream(gnomePieces, 1920, kSeconds, 2s, stack.compositorPid()));
      x11.push_back(measureDesktopStream(x11Pieces, 1920, kSeconds, 2s));
      for (const auto& [path, runs] : {std::pair{"GNOME", &gnome}, std::pair{"X11", &x11}}) {
        if (runs->back().failure.empty()) continue;
        state.SkipWithError((std::string(path) + ": " + runs->back().failure).c_str());
        return;
      }
      if (wlrootsLeftOut.empty()) {
        wlroots.push_back(
            measureDesktopStream(wlrootsPieces, 1920, kSeconds, 2s, sway.compositorPid()));
        wlrootsLeftOut = wlroots.back().failure;
        if (!wlrootsLeftOut.empty()) wlroots.clear();
      }
    }
  }
  std::sort(loads.begin(), loads.end());
  const double gnomeCpu = medianOf(gnome, &StreamMeasure::cpuPerFrameMs);
  const double x11Cpu = medianOf(x11, &StreamMeasure::cpuPerFrameMs);
  state.counters["gnome_cpu_ms_per_frame"] = gnomeCpu;
  state.counters["x11_cpu_ms_per_frame"] = x11Cpu;
  state.counters["ratio"] = x11Cpu > 0 ? gnomeCpu / x11Cpu : 0;
  state.counters["mutter_cpu_ms_per_frame"] = medianOf(gnome, &StreamMeasure::compositorPerFrameMs);
  state.counters["gnome_fps"] = medianOf(gnome, &StreamMeasure::frames) / kSeconds;
  state.counters["x11_fps"] = medianOf(x11, &StreamMeasure::frames) / kSeconds;
  state.counters["gnome_p50_ms"] = medianOf(gnome, &StreamMeasure::p50);
  state.counters["gnome_p95_ms"] = medianOf(gnome, &StreamMeasure::p95);
  state.counters["x11_p50_ms"] = medianOf(x11, &StreamMeasure::p50);
  state.counters["x11_p95_ms"] = medianOf(x11, &StreamMeasure::p95);
  if (!wlroots.empty()) {
    const double wlrootsCpu = medianOf(wlroots, &StreamMeasure::cpuPerFrameMs);
    state.counters["wlroots_cpu_ms_per_frame"] = wlrootsCpu;
    state.counters["wlroots_ratio"] = x11Cpu > 0 ? wlrootsCpu / x11Cpu : 0;
    state.counters["sway_cpu_ms_per_frame"] =
        medianOf(wlroots, &StreamMeasure::compositorPerFrameMs);
    state.counters["wlroots_fps"] = medianOf(wlroots, &StreamMeasure::frames) / kSeconds;
    state.counters["wlroots_p50_ms"] = medianOf(wlroots, &StreamMeasure::p50);
    state.counters["wlroots_p95_ms"] = medianOf(wlroots, &StreamMeasure::p95);
  } else {
    state.SetLabel("no wlroots row: " + wlrootsLeftOut);
  }
  state.counters["load_average"] = loads[loads.size() / 2];
}
BENCHMARK(BM_WaylandDesktopStream1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillane
