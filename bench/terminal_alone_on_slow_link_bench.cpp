// A terminal alone on a slow link, through a relay that reads at once, answers pings at once
// and queues for the phone in its memory (relay_queues=2, see BM_ReplyLatencyOnSlowLink), and for
// comparison through the relay that reads only as fast as it writes (relay_queues=0): the typist
// floods one terminal for 40 s while the viewer, which streams nothing, pings every second and
// asks for the status every 5 s. Nothing acknowledges the terminal's output, so the daemon cannot
// see the relay's queue: it reads the terminal no faster than the pace it keeps for such a phone.
//
// Counters: what the terminal delivered during the run (kbit/s) and in all (kB: what the daemon
// read from tmux, nothing being lost), the most the relay held for the phone (kB), the pings'
// median and 95th percentile and the share of the link's rate used. Needs root and tc; skips
// with the reason where the namespace cannot be made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "test_support/slow_link_rig.h"

namespace quillane {
namespace {

void BM_TerminalAloneOnSlowLink(benchmark::State& state) {
  const int rateKbit = static_cast<int>(state.range(0));
  SlowLinkRig rig(rateKbit);
  rig.setRelayQueues(static_cast<RelayQueues>(state.range(1)));
  if (const std::string failed = rig.startHere(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  SlowLinkReport report;
  for (auto _ : state) {
    report = rig.run({.duration = std::chrono::seconds(40), .streamScreen = false});
  }
  state.counters["terminal_kbit_s"] = report.kilobitsPerSecond(report.terminalBytesInRun);
  state.counters["terminal_kB"] = static_cast<double>(report.terminalBytes) / 1000;
  state.counters["relay_held_max_kB"] = static_cast<double>(report.mostHeldByRelay) / 1000;
  state.counters["ping_p50_s"] = report.pings.percentile(0.5);
  state.counters["ping_p95_s"] = report.pings.percentile(0.95);
  state.counters["unanswered"] =
      static_cast<double>(report.pings.unanswered() + report.statuses.unanswered());
  state.counters["link_used_pct"] = 100 * report.kilobitsPerSecond(report.linkBytes) / rateKbit;
}
BENCHMARK(BM_TerminalAloneOnSlowLink)
    ->ArgNames({"kbit", "relay_queues"})
    ->ArgsProduct({{256, 1500, 4000}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillane
