// Two phones on one slow link: the built daemon, the test relay and both phones inside a network
// namespace whose loopback is shaped to the rate (both legs of the relay path share it), through
// a relay whose receive buffers are left at the kernel's size, so that it queues what the daemon
// sent (relay_queues=1), through one that keeps what it holds small (relay_queues=0), and
// through one that reads at once and queues for the phones in its memory (relay_queues=2; see
// BM_ReplyLatencyOnSlowLink). Phone A
// (the typist) floods 4 terminals for 30 s and listens to the microphone; phone B (the viewer)
// streams the screen (CELLULAR_SAVER, a moving picture) and asks for the status every 5 s; both
// ping every second. Through the queueing relays each rate also runs with phone A idle but for
// its pings (a_floods=0): what B's screen stream takes of the link alone.
//
// Counters: B's share of the stream bytes delivered during the run (target: at least 45 % at
// 4 Mbit/s, the link being divided between the phones before each phone's part is divided
// between its streams), B's longest gap between pictures after the first (target: at most 1 s),
// B's pictures per second, A's and B's kbit/s, each phone's PING median and 95th percentile,
// and the share of the link's rate the loopback carried. Needs root, tc and PulseAudio; skips
// with the reason where they are missing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "test_support/slow_link_rig.h"

namespace quillane {
namespace {

void BM_TwoPhonesOnSlowLink(benchmark::State& state) {
  using namespace std::chrono_literals;
  const int rateKbit = static_cast<int>(state.range(0));
  SlowLinkRig rig(rateKbit);
  rig.setRelayQueues(static_cast<RelayQueues>(state.range(1)));
  if (!rig.setSound(true)) {
    state.SkipWithError("PulseAudio is not installed");
    return;
  }
  if (const std::string failed = rig.startHere(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  SlowLinkReport report;
  const bool floods = state.range(2) != 0;
  for (auto _ : state) {
    report = rig.run({.duration = 30s,
                      .floodTerminal = floods,
                      .terminals = floods ? 4 : 0,
                      .typistListens = floods,
                      .typistPingEvery = 1000ms});
  }
  if (!report.faults.empty()) {
    state.SkipWithError(report.faults.front().c_str());
    return;
  }
  state.counters["b_share_pct"] = 100 * report.viewerShare();
  state.counters["b_picture_gap_max_s"] = report.longestPictureGap;
  state.counters["b_pictures_per_s"] =
      report.runSeconds > 0 ? static_cast<double>(report.picturesInRun) / report.runSeconds : 0;
  state.counters["a_kbit_s"] =
      report.kilobitsPerSecond(report.terminalBytesInRun + report.soundBytesInRun);
  state.counters["b_kbit_s"] = report.kilobitsPerSecond(report.videoBytes);
  state.counters["a_ping_p50_s"] = report.typistPings.percentile(0.5);
  state.counters["a_ping_p95_s"] = report.typistPings.percentile(0.95);
  state.counters["b_ping_p50_s"] = report.pings.percentile(0.5);
  state.counters["b_ping_p95_s"] = report.pings.percentile(0.95);
  state.counters["unanswered"] = static_cast<double>(
      report.pings.unanswered() + report.typistPings.unanswered() + report.statuses.unanswered());
  state.counters["link_used_pct"] = 100 * report.kilobitsPerSecond(report.linkBytes) / rateKbit;
  state.counters["relay_held_max_kB"] = static_cast<double>(report.mostHeldByRelay) / 1000;
}
BENCHMARK(BM_TwoPhonesOnSlowLink)
    ->ArgNames({"kbit", "relay_queues", "a_floods"})
    ->ArgsProduct({{1000, 1500, 4000, 10000}, {1, 2}, {0, 1}})
    ->ArgsProduct({{1000, 1500, 4000, 10000}, {0}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillane
