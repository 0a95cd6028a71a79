// Replies on a slow link: the built daemon, the test relay and a phone inside a network
// namespace whose loopback is shaped to 1, 1.5, 4 or 10 Mbit/s (both legs of the relay path
// share it),
// a CELLULAR_SAVER desktop stream of a moving picture open and a terminal printing without pause
// for 30 s, while the phone pings every second and asks for the status every 5 s.
//
// Counters: the pings' median and 95th percentile answer time (targets: p95 at most 1 s at
// 1.5 Mbit/s, at most 0.3 s at 4 Mbit/s), the status requests' 95th percentile, what the
// terminal and the video delivered (kbit/s) and their shares of it (target: the video at least
// a third while both want more), the longest video silence (target: at most 1 s; from the run's
// start, and between pictures once the first arrived), and the share
// of the link's rate the loopback carried (target: at least 80 %, so that keeping the send queue
// short does not starve the link). Each rate runs three times: against a relay that keeps what
// it holds for the phone small (relay_queues=0), against one whose receive buffers are left at
// the kernel's size (relay_queues=1): it reads a message of the daemon only once its phone's
// socket took the previous one, and the kernel queues what the daemon sent meanwhile ahead of
// the replies, where the daemon cannot reorder it; only the daemon's send window keeps that
// queue short; and against one that reads everything at once, answers pings at once and queues
// for the phone in its memory (relay_queues=2; the loopback unshaped, the relay delivering to
// the phone at the rate, 150 ms later), where only the phone's acknowledgements show the queue
// (relay_held_max_kB: the most it held for the phone; link_used_pct: what it delivered).
// Needs root and tc; skips with the reason where the namespace cannot be made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "test_support/slow_link_rig.h"

namespace quillane {
namespace {

void BM_ReplyLatencyOnSlowLink(benchmark::State& state) {
  const int rateKbit = static_cast<int>(state.range(0));
  SlowLinkRig rig(rateKbit);
  rig.setRelayQueues(static_cast<RelayQueues>(state.range(1)));
  if (!rig.skipReason().empty()) {
    state.SkipWithError(rig.skipReason().c_str());
    return;
  }
  if (const std::string failed = rig.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  SlowLinkReport report;
  for (auto _ : state) report = rig.run({.duration = std::chrono::seconds(30)});
  state.counters["ping_p50_s"] = report.pings.percentile(0.5);
  state.counters["ping_p95_s"] = report.pings.percentile(0.95);
  state.counters["status_p95_s"] = report.statuses.percentile(0.95);
  // Stream data that arrived while a ping waited for its answer (95th percentile).
  state.counters["ping_behind_kB_p95"] =
      static_cast<double>(report.pings.streamBytesBeforePercentile(0.95)) / 1000;
  state.counters["unanswered"] =
      static_cast<double>(report.pings.unanswered() + report.statuses.unanswered());
  state.counters["terminal_kbit_s"] = report.kilobitsPerSecond(report.terminalBytesInRun);
  state.counters["video_kbit_s"] = report.kilobitsPerSecond(report.videoBytes);
  state.counters["video_share_pct"] = 100 * report.videoShare();
  state.counters["terminal_share_pct"] =
      report.videoBytes + report.terminalBytesInRun > 0 ? 100 - 100 * report.videoShare() : 0;
  state.counters["video_silence_max_s"] = report.longestVideoSilence;
  state.counters["picture_gap_max_s"] = report.longestPictureGap;
  state.counters["link_used_pct"] = 100 * report.kilobitsPerSecond(report.linkBytes) / rateKbit;
  state.counters["relay_links"] = static_cast<double>(report.daemonLinks);
  state.counters["relay_held_max_kB"] = static_cast<double>(report.mostHeldByRelay) / 1000;
}
BENCHMARK(BM_ReplyLatencyOnSlowLink)
    ->ArgNames({"kbit", "relay_queues"})
    ->ArgsProduct({{1000, 1500, 4000, 10000}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillane
