#pragma once
// What a phone saw during a run of `SlowLinkRig` (slow_link_rig.h): its requests' answer times,
// the video's longest silence, what the terminal delivered, and the daemon's links to the relay.
// Header-only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillane {

struct SlowLinkReport {
  // The value below which `fraction` of `values` lie (nearest rank); 0 when there is none.
  template <class T>
  static T nearestRank(std::vector<T> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  }

  // One kind of request: the answered ones' times and those still waiting.
  struct Requests {
    std::vector<double> seconds;
    std::map<std::string, std::chrono::steady_clock::time_point> sent;
    // For each answered request, the stream bytes (pictures and terminal output) that arrived
    // between its sending and its answer; for those waiting, what had arrived when it was sent.
    std::vector<std::uint64_t> streamBytesBefore;
    std::map<std::string, std::uint64_t> streamBytesAtSending;

    std::size_t answered() const { return seconds.size(); }
    std::size_t unanswered() const { return sent.size(); }
    // The answer time below which `fraction` of the answered requests came (nearest rank); 0
    // when none was answered.
    double percentile(double fraction) const { return nearestRank(seconds, fraction); }
    std::uint64_t streamBytesBeforePercentile(double fraction) const {
      return nearestRank(streamBytesBefore, fraction);
    }
  };

  Requests pings;
  Requests statuses;
  // The typist's pings, when it pings.
  Requests typistPings;
  // The longest time during the run without any frame of the desktop stream (a picture or a
  // heartbeat), in seconds.
  double longestVideoSilence = 0;
  std::uint64_t videoFrames = 0;
  // Pictures that arrived during the run.
  std::uint64_t picturesInRun = 0;
  // Picture bytes that arrived during the run.
  std::uint64_t videoBytes = 0;
  // Stream bytes (pictures and terminal output) that arrived in all.
  std::uint64_t streamBytes = 0;
  // Terminal bytes that arrived during the run, and in all.
  std::uint64_t terminalBytesInRun = 0;
  std::uint64_t terminalBytes = 0;
  // Sound bytes (one per sample) the typist's audio stream delivered during the run.
  std::uint64_t soundBytesInRun = 0;
  // From the run's first picture of the desktop stream on: the most terminal bytes that arrived
  // between two pictures (or after the last), and the longest time between two pictures (or
  // after the last), in seconds. The wait for the first picture is left out: the stream opened
  // just before the run, behind whatever the terminal had already sent.
  std::uint64_t longestTerminalRunBetweenPictures = 0;
  double longestPictureGap = 0;
  // The terminal's closing mark arrived (everything printed before it did too).
  bool terminalMarkSeen = false;
  // The first envelope of the terminals' session that never came, or of one of its terminals
  // that came after a later one of the same terminal; empty when every one came, each
  // terminal's in order.
  std::string terminalGap;
  // "desktop: NOTICE" / "terminal: NOTICE" for each stream that ended.
  std::vector<std::string> streamEnds;
  // What went wrong on the phone's side (an envelope that did not open, a refused open...).
  std::vector<std::string> faults;
  // The daemon's links the relay accepted, and those that ended.
  std::size_t daemonLinks = 0;
  std::size_t endedDaemonLinks = 0;
  // Why the daemon said its link dropped, as its audit log has it.
  std::vector<std::string> linkDrops;
  // The most a relay that queues in its memory held for the phone at a time during the run.
  std::size_t mostHeldByRelay = 0;
  // Bytes the slow link carried during the run, and how long the run took.
  std::uint64_t linkBytes = 0;
  double runSeconds = 0;
  std::string daemonOutput;

  // The video's part of what both streams delivered during the run, 0 to 1.
  double videoShare() const {
    const double both = static_cast<double>(videoBytes + terminalBytesInRun);
    return both > 0 ? static_cast<double>(videoBytes) / both : 0;
  }

  // The viewer's part of what all streams delivered during the run (the typist's terminals and
  // sound the rest), 0 to 1.
  double viewerShare() const {
    const double all = static_cast<double>(videoBytes + terminalBytesInRun + soundBytesInRun);
    return all > 0 ? static_cast<double>(videoBytes) / all : 0;
  }

  double kilobitsPerSecond(std::uint64_t bytes) const {
    return runSeconds > 0 ? static_cast<double>(bytes) * 8 / 1000 / runSeconds : 0;
  }
};

}  // namespace quillane
