// The built daemon's resident memory and wake-ups, measured from outside as its owner would see
// them, serving a test phone over the test relay on an Xvfb display of the benchmark's own with
// a moving picture:
// - at rest, before any stream: "idle_mb", and the wake-ups a second of its busiest thread over
//   ten seconds ("idle_wakeups_per_second_busiest_thread");
// - 20 screen streams opened, watched for about a second (every frame acknowledged) and closed:
//   "after_first_mb" (after the first has closed), "after_last_mb", "growth_over_cycles_mb"
//   (after the last minus after the first) and "growth_over_idle_mb" (after the last minus at
//   rest before any stream; target: within 10 MB), "peak_while_streaming_mb";
// - a stream whose phone asks for keyframes ten times a second and never acknowledges, for 15 s:
//   "unacknowledged_start_mb" (after 3 s) and "unacknowledged_growth_mb" (to the end).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test_support/fake_logind.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RemoteApplicationPayload videoPayload(ApplicationPayloadType type, DesktopStreamFrame frame) {
  RemoteApplicationPayload payload{.type = type};
  payload.desktopStream = std::move(frame);
  return payload;
}

// Context switches (each a wake-up of a sleeping thread, or a preemption) of each thread of `pid`.
std::map<std::string, long> switchesByThread(pid_t pid) {
  std::map<std::string, long> switches;
  std::error_code error;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    switches[task.path().filename().string()] = total;
  }
  return switches;
}

// Watches the stream for `duration`, acknowledging every frame; the highest resident memory.
long watch(RelayServedDaemon& served, TestPhone& phone, const std::string& streamId,
           std::chrono::milliseconds duration) {
  long peak = 0;
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    auto payload = served.nextPush(phone, 200ms);
    peak = std::max(peak, served.residentKilobytes());
    if (!payload || !payload->desktopStream || !payload->desktopStream->frameSequence) continue;
    served.sendStreamData(
        phone,
        videoPayload(ApplicationPayloadType::desktopStreamData,
                     {.streamId = streamId, .ackSequence = payload->desktopStream->frameSequence}));
  }
  return peak;
}

// Reads pushes until the stream's ended frame.
bool waitForEnd(RelayServedDaemon& served, TestPhone& phone) {
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    auto payload = served.nextPush(phone, 1s);
    if (payload && payload->desktopStream && payload->desktopStream->ended.value_or(false)) {
      return true;
    }
  }
  return false;
}

void BM_DaemonMemoryAcrossVideoStreams(benchmark::State& state) {
  if (!XvfbDisplay::installed()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  XvfbDisplay display;
  FakeLogind logind;
  if (!display.ready() || !logind.ready()) {
    state.SkipWithError("Xvfb or the stand-in logind did not start");
    return;
  }
  SpawnedProcess picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display.environment()});
  RelayServedDaemon served({display.environment()});
  TestPhone phone("PHONE-MEMORY", "Memory Phone");
  if (picture.waitForLine("ready") < 0 || !served.serve() || !served.pairAndOpenSession(phone)) {
    state.SkipWithError("the daemon did not start serving");
    return;
  }
  constexpr int kCycles = 20;
  for (auto _ : state) {
    const long idle = served.residentKilobytes();
    const auto before = switchesByThread(served.daemon->pid());
    std::this_thread::sleep_for(10s);
    const auto after = switchesByThread(served.daemon->pid());
    long busiest = 0;
    for (const auto& [thread, count] : after) {
      auto found = before.find(thread);
      busiest = std::max(busiest, count - (found == before.end() ? 0 : found->second));
    }

    long afterFirst = 0, afterLast = 0, peak = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      const std::string id = "memory-" + std::to_string(cycle);
      const auto opened =
          served.request(phone, videoPayload(ApplicationPayloadType::desktopStreamOpen,
                                             {.streamId = id, .maxPixelWidth = 1920}));
      if (!opened || !opened->desktopStream || opened->desktopStream->ended.value_or(false)) {
        state.SkipWithError("a stream did not open");
        return;
      }
      peak = std::max(peak, watch(served, phone, id, 1000ms));
      served.request(phone,
                     videoPayload(ApplicationPayloadType::desktopStreamClose, {.streamId = id}));
      waitForEnd(served, phone);
      std::this_thread::sleep_for(200ms);
      (cycle == 1 ? afterFirst : afterLast) = served.residentKilobytes();
    }

    // A phone that never acknowledges and keeps asking for keyframes.
    const auto opened =
        served.request(phone, videoPayload(ApplicationPayloadType::desktopStreamOpen,
                                           {.streamId = "silent", .maxPixelWidth = 1920}));
    if (!opened || !opened->desktopStream || opened->desktopStream->ended.value_or(false)) {
      state.SkipWithError("the unacknowledged stream did not open");
      return;
    }
    long unacknowledgedStart = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 15s) {
      served.sendStreamData(phone, videoPayload(ApplicationPayloadType::desktopStreamData,
                                                {.streamId = "silent", .requestKeyframe = true}));
      while (served.nextPush(phone, 100ms)) {
      }
      if (!unacknowledgedStart && Clock::now() - start > 3s) {
        unacknowledgedStart = served.residentKilobytes();
      }
    }
    const long unacknowledgedEnd = served.residentKilobytes();
    served.request(
        phone, videoPayload(ApplicationPayloadType::desktopStreamClose, {.streamId = "silent"}));

    auto megabytes = [](long kilobytes) { return static_cast<double>(kilobytes) / 1024; };
    state.counters["idle_mb"] = megabytes(idle);
    state.counters["idle_wakeups_per_second_busiest_thread"] = static_cast<double>(busiest) / 10;
    state.counters["after_first_mb"] = megabytes(afterFirst);
    state.counters["after_last_mb"] = megabytes(afterLast);
    state.counters["growth_over_cycles_mb"] = megabytes(afterLast - afterFirst);
    state.counters["growth_over_idle_mb"] = megabytes(afterLast - idle);
    state.counters["peak_while_streaming_mb"] = megabytes(peak);
    state.counters["unacknowledged_start_mb"] = megabytes(unacknowledgedStart);
    state.counters["unacknowledged_growth_mb"] = megabytes(unacknowledgedEnd - unacknowledgedStart);
    state.counters["load_average"] = loadAverage();
  }
}
BENCHMARK(BM_DaemonMemoryAcrossVideoStreams)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
