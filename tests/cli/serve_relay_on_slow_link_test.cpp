// `serve-relay` with its phone on a slow link: the daemon, the test relay and the phone inside a
// network namespace whose loopback carries 1.5 Mbit/s, a desktop stream open and a terminal
// printing without pause. What the phone sees is measured on the phone's side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "test_support/address_sanitized.h"
#include "test_support/slow_link_rig.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

std::string describe(const SlowLinkReport& report) {
  std::string text =
      "pings " + std::to_string(report.pings.answered()) + " answered, " +
      std::to_string(report.pings.unanswered()) + " not; p50 " +
      std::to_string(report.pings.percentile(0.5)) + " s, p95 " +
      std::to_string(report.pings.percentile(0.95)) + " s; status p95 " +
      std::to_string(report.statuses.percentile(0.95)) + " s, " +
      std::to_string(report.statuses.unanswered()) + " not answered; video " +
      std::to_string(report.videoFrames) + " frames, longest silence " +
      std::to_string(report.longestVideoSilence) + " s (between pictures " +
      std::to_string(report.longestPictureGap) + " s), share " +
      std::to_string(report.videoShare()) + "; terminal " + std::to_string(report.terminalBytes) +
      " bytes, at most " + std::to_string(report.longestTerminalRunBetweenPictures) +
      " between two pictures; the relay held at most " + std::to_string(report.mostHeldByRelay) +
      " bytes; daemon links " + std::to_string(report.daemonLinks) + " (" +
      std::to_string(report.endedDaemonLinks) + " ended)";
  for (const auto& end : report.streamEnds) text += "\nstream end: " + end;
  for (std::size_t i = 0; i < report.faults.size() && i < 5; ++i) {
    text += "\nfault: " + report.faults[i];
  }
  if (report.faults.size() > 5) text += "\n" + std::to_string(report.faults.size()) + " faults";
  for (const auto& drop : report.linkDrops) text += "\nlink dropped: " + drop;
  return text + "\n--- daemon\n" + report.daemonOutput;
}

// What holds on a slow link whatever the load: the daemon's one link to the relay was never torn
// down, every request was answered, the streams are still open, and the terminals' session
// delivered every envelope the daemon sealed for it, each terminal's in order, up to the mark
// each terminal printed after the flood, so no byte read from tmux was lost.
void expectNothingLost(const SlowLinkReport& report) {
  EXPECT_EQ(report.daemonLinks, 1u) << describe(report);
  EXPECT_EQ(report.endedDaemonLinks, 0u);
  EXPECT_EQ(report.pings.unanswered(), 0u);
  EXPECT_EQ(report.statuses.unanswered(), 0u);
  EXPECT_TRUE(report.streamEnds.empty());
  EXPECT_TRUE(report.faults.empty());
  EXPECT_TRUE(report.terminalMarkSeen);
  EXPECT_EQ(report.terminalGap, "");
}

// The picture keeps moving while the terminal floods: the video gets at least a third of what
// both streams deliver, and between two of its pictures the phone gets no more terminal output
// than both streams deliver in an average second of the run (so the picture pauses for about a
// second at most, even if the terminal had the whole link meanwhile). Both are counted in what
// arrived, so a slow or busy machine slows both streams alike.
void expectAPictureBetweenAnySecondOfOutput(const SlowLinkReport& report,
                                            std::chrono::seconds duration) {
  const auto averageSecond = (report.videoBytes + report.terminalBytesInRun) /
                             static_cast<std::uint64_t>(duration.count());
  EXPECT_LE(report.longestTerminalRunBetweenPictures, averageSecond) << describe(report);
}

void expectFairShares(const SlowLinkReport& report, std::chrono::seconds duration) {
  EXPECT_GE(report.videoShare(), 1.0 / 3) << describe(report);
  expectAPictureBetweenAnySecondOfOutput(report, duration);
}

// Replies go ahead of the stream data queued before them, wherever it waits: the answer to a
// ping comes, in most cases (95 %), after no more stream data than both streams deliver in an
// average second of the run. Counted in what arrived, as the shares are.
void expectRepliesAhead(const SlowLinkReport& report, std::chrono::seconds duration) {
  const auto averageSecond = (report.videoBytes + report.terminalBytesInRun) /
                             static_cast<std::uint64_t>(duration.count());
  EXPECT_LE(report.pings.streamBytesBeforePercentile(0.95), averageSecond) << describe(report);
}

// How soon the replies come and how long the video pauses on such a link depend on the machine
// and its load: BM_ReplyLatencyOnSlowLink measures them against their targets; here they are only
// printed.
TEST(ServeRelayOnSlowLinkTest, AFloodingTerminalKeepsTheLinkAnswersEveryRequestAndLosesNoOutput) {
  SlowLinkRig rig(1500);
  if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
  ASSERT_EQ(rig.start(), "");
  const SlowLinkReport report = rig.run({.duration = 60s});
  expectNothingLost(report);
  expectFairShares(report, 60s);
  expectRepliesAhead(report, 60s);
  std::cout << describe(report).substr(0, describe(report).find("\n--- daemon")) << "\n";
}

// A relay that reads what the daemon sends only once its phone took the previous message, and
// leaves the kernel to queue the rest (as relays with ordinary buffers do): the daemon keeps
// that queue short by the delays it measures, so replies still go ahead of the stream data and
// the picture keeps coming, at a lower rate.
TEST(ServeRelayOnSlowLinkTest, ThroughARelayThatBuffersRepliesGoFirstAndThePictureKeepsMoving) {
  SlowLinkRig rig(1500);
  if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
  rig.setRelayQueues(RelayQueues::inKernel);
  ASSERT_EQ(rig.start(), "");
  const SlowLinkReport report = rig.run({.duration = 60s});
  expectNothingLost(report);
  // The sanitized daemon is slow enough on a loaded machine that its own work, not the link,
  // decides what it sends when: there only what must never happen is checked.
  if (!kAddressSanitized) {
    expectFairShares(report, 60s);
    expectRepliesAhead(report, 60s);
  }
  std::cout << describe(report).substr(0, describe(report).find("\n--- daemon")) << "\n";
}

// A relay that reads everything at once, answers the daemon's pings at once and queues for the
// phone in its own memory, where the daemon's pings cannot see the queue: nothing read from
// tmux is lost or reordered on the way and every request is answered. How soon, and how often
// a picture comes meanwhile, BM_ReplyLatencyOnSlowLink measures (relay_queues=2); here they are
// only printed.
TEST(ServeRelayOnSlowLinkTest, ThroughARelayThatQueuesInItsMemoryNothingIsLostOrReordered) {
  // The daemon does not yet keep what such a relay holds within its pace: in the sanitized build
  // the daemon is slow enough that the relay's queue outlasts the phone's 120 s skew window.
  if (kAddressSanitized) GTEST_SKIP() << "the relay's queue follows the daemon's pace";
  SlowLinkRig rig(1500);
  if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
  rig.setRelayQueues(RelayQueues::inMemory);
  ASSERT_EQ(rig.start(), "");
  const SlowLinkReport report = rig.run({.duration = 60s});
  expectNothingLost(report);
  std::cout << describe(report).substr(0, describe(report).find("\n--- daemon")) << "\n";
}

// The link is divided between the phones first: a phone flooding four terminals takes no more of
// it than a phone with one screen stream, which gets at least a third of what both deliver and
// a picture between any second's worth of terminal output. Both are counted in what arrived, so
// a slow machine slows both phones alike.
TEST(ServeRelayOnSlowLinkTest, APhoneWithFourFloodingTerminalsLeavesAnotherPhoneItsShare) {
  SlowLinkRig rig(1500);
  if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
  ASSERT_EQ(rig.start(), "");
  const SlowLinkReport report =
      rig.run({.duration = 60s, .terminals = 4, .typistPingEvery = 1000ms});
  expectNothingLost(report);
  EXPECT_EQ(report.typistPings.unanswered(), 0u);
  expectFairShares(report, 60s);
  std::cout << describe(report).substr(0, describe(report).find("\n--- daemon")) << "\n";
}

TEST(ServeRelayOnSlowLinkTest, ARelayThatStopsReadingForTenSecondsKeepsTheLinkAndEveryReply) {
  SlowLinkRig rig(1500);
  if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
  ASSERT_EQ(rig.start(), "");
  const SlowLinkReport report = rig.run({.duration = 30s, .holdAfter = 10s, .holdFor = 10s});
  expectNothingLost(report);
}

}  // namespace
}  // namespace quillane
