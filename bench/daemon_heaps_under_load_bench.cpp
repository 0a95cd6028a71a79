// The built daemon under a phone's full load, once with one heap for all its threads and once
// with a heap per thread (glibc's MALLOC_ARENA_MAX, which the daemon leaves alone when its
// owner sets it): two desktop streams (1080p and 960 wide) of a moving picture on an Xvfb of the
// benchmark's own, the microphone of a test PulseAudio server playing a tone, a live terminal
// printing a line every 20 ms, and a ping from the phone every 100 ms, every video frame
// acknowledged as it arrives.
//
// Figures, over 10 s after 3 s of warm-up: the daemon's processor time (user and system, all
// its threads, from /proc) per video frame ("cpu_ms_per_frame"), the frames, sound packets and
// terminal bytes a second, the daemon's resident memory under load ("loaded_mb"), at rest before
// ("idle_mb") and after every stream has closed ("after_close_mb").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/test_pulse_server.h"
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

// What the phone has seen of its streams.
struct Seen {
  std::map<std::string, std::uint64_t> videoFrames;
  std::uint64_t soundPackets = 0;
  std::uint64_t terminalBytes = 0;
  std::uint64_t frames() const {
    std::uint64_t total = 0;
    for (const auto& [stream, count] : videoFrames) total += count;
    return total;
  }
};

class LoadedDaemon {
 public:
  LoadedDaemon(RelayServedDaemon& served, TestPhone& phone) : served_(served), phone_(phone) {}

  // Reads and acknowledges pushes for `duration`, pinging every 100 ms.
  void run(std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    auto nextPing = Clock::now();
    while (Clock::now() < until) {
      if (Clock::now() >= nextPing) {
        served_.request(phone_, RemoteApplicationPayload{.type = ApplicationPayloadType::ping});
        nextPing += 100ms;
      }
      auto payload = served_.nextPush(phone_, 20ms);
      if (!payload) continue;
      if (payload->desktopStream && payload->desktopStream->frameSequence) {
        const auto& frame = *payload->desktopStream;
        ++seen.videoFrames[frame.streamId];
        served_.sendStreamData(
            phone_, videoPayload(ApplicationPayloadType::desktopStreamData,
                                 {.streamId = frame.streamId, .ackSequence = frame.frameSequence}));
      }
      if (payload->audioStream && payload->audioStream->sequence) ++seen.soundPackets;
      if (payload->terminalStream) {
        if (auto bytes = payload->terminalStream->data()) seen.terminalBytes += bytes->size();
      }
    }
  }

  Seen seen;

 private:
  RelayServedDaemon& served_;
  TestPhone& phone_;
};

// Opens a stream and says whether the daemon accepted it.
bool opened(const std::optional<RemoteApplicationPayload>& reply) {
  if (!reply) return false;
  if (reply->desktopStream) return !reply->desktopStream->ended.value_or(false);
  if (reply->audioStream) return !reply->audioStream->ended.value_or(false);
  if (reply->terminalStream) return !reply->terminalStream->ended.value_or(false);
  return false;
}

void BM_DaemonHeapsUnderLoad(benchmark::State& state) {
  if (!XvfbDisplay::installed() || !IsolatedTmuxServer::tmuxAvailable() ||
      !TestPulseServer::available()) {
    state.SkipWithError("Xvfb, tmux or PulseAudio is not installed");
    return;
  }
  IsolatedTmuxServer tmux;
  TestPulseServer pulse;
  XvfbDisplay display;
  FakeLogind logind;
  if (!display.ready() || !logind.ready()) {
    state.SkipWithError("Xvfb or the stand-in logind did not start");
    return;
  }
  SpawnedProcess picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display.environment()});
  const std::string heaps = std::to_string(state.range(0));
  RelayServedDaemon served({display.environment(), "MALLOC_ARENA_MAX=" + heaps});
  TestPhone phone("PHONE-LOAD", "Load Phone");
  if (picture.waitForLine("ready") < 0 ||
      served.run({"capabilities", "--enable-audio"}).exit.status != 0 ||
      !served.serve({"--enable-local-pty"}) || !served.pairAndOpenSession(phone)) {
    state.SkipWithError("the daemon did not start serving");
    return;
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);
    const long idle = served.residentKilobytes();

    const bool screens =
        opened(served.request(phone,
                              videoPayload(ApplicationPayloadType::desktopStreamOpen,
                                           {.streamId = "load-1080", .maxPixelWidth = 1920}))) &&
        opened(served.request(phone, videoPayload(ApplicationPayloadType::desktopStreamOpen,
                                                  {.streamId = "load-960", .maxPixelWidth = 960})));
    RemoteApplicationPayload audio{.type = ApplicationPayloadType::audioStreamOpen};
    audio.audioStream = AudioStreamFrame{.streamId = "load-audio", .listen = true};
    RemoteApplicationPayload terminal{.type = ApplicationPayloadType::terminalStreamOpen};
    terminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = "load"};
    if (!screens || !opened(served.request(phone, audio)) ||
        !opened(served.request(phone, terminal))) {
      state.SkipWithError("a stream did not open");
      return;
    }
    pulse.play(TestPulseServer::kMicSink, TestPulseServer::tone(440, 16.0, 8000));
    RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
    keys.terminalStream = TerminalStreamFrame::make(
        "load",
        asBytes("i=0; while [ $i -lt 100000 ]; do echo \"line $i of the load\"; i=$((i+1)); "
                "sleep 0.02; done\r"),
        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    served.sendStreamData(phone, keys);

    LoadedDaemon load(served, phone);
    load.run(3000ms);
    const Seen warm = load.seen;
    const double cpuBefore = cpuSecondsOfProcess(served.daemon->pid());
    const auto start = Clock::now();
    load.run(10000ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSecondsOfProcess(served.daemon->pid()) - cpuBefore;
    const long loaded = served.residentKilobytes();

    for (const char* id : {"load-1080", "load-960"}) {
      served.request(phone,
                     videoPayload(ApplicationPayloadType::desktopStreamClose, {.streamId = id}));
    }
    RemoteApplicationPayload closeAudio{.type = ApplicationPayloadType::audioStreamClose};
    closeAudio.audioStream = AudioStreamFrame{.streamId = "load-audio"};
    served.request(phone, closeAudio);
    RemoteApplicationPayload closeTerminal{.type = ApplicationPayloadType::terminalStreamClose};
    closeTerminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = "load"};
    served.request(phone, closeTerminal);
    // Drains what is still on its way, then lets the daemon settle.
    while (served.nextPush(phone, 500ms)) {
    }
    std::this_thread::sleep_for(1s);

    const double frames = static_cast<double>(load.seen.frames() - warm.frames());
    auto megabytes = [](long kilobytes) { return static_cast<double>(kilobytes) / 1024; };
    state.counters["heaps"] = static_cast<double>(state.range(0));
    state.counters["cpu_ms_per_frame"] = frames > 0 ? 1000 * cpu / frames : 0;
    state.counters["cpu_percent"] = 100 * cpu / seconds;
    state.counters["frames_per_second"] = frames / seconds;
    state.counters["sound_packets_per_second"] =
        static_cast<double>(load.seen.soundPackets - warm.soundPackets) / seconds;
    state.counters["terminal_bytes_per_second"] =
        static_cast<double>(load.seen.terminalBytes - warm.terminalBytes) / seconds;
    state.counters["idle_mb"] = megabytes(idle);
    state.counters["loaded_mb"] = megabytes(loaded);
    state.counters["after_close_mb"] = megabytes(served.residentKilobytes());
    state.counters["load_average"] = loadAverage();
  }
}
// 1: one heap for every thread; 4: a few; 64: more heaps than the daemon has threads, one each.
BENCHMARK(BM_DaemonHeapsUnderLoad)
    ->ArgName("heaps")
    ->Arg(1)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillane
