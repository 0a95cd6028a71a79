#pragma once
// What a link's round trips say about the queue beyond the daemon. Each sample is one timing
// that waited behind everything the daemon had sent before it: a WebSocket ping until its pong
// (the relay answers a ping only once it has read what came before it), or a video frame until
// the phone's acknowledgement. The base is the lowest sample of the last `baseMemorySeconds`
// (kept as the lowest of each of a few slots, so that it can rise again when the path itself
// grew longer); the current delay is the lowest of the last few samples, so that one sample
// delayed by chance does not count as a queue. The queue delay is what the current delay has
// above the base.
//
//   LinkDelayEstimator delays;
//   delays.addSample(pongAt - pingAt, now);
//   if (delays.queueingSeconds() > 0.05) holdBack();
//
// Not thread-safe: its owner serialises the calls.
#include <cstddef>
#include <deque>
#include <optional>

#include "core/time/time_source.h"

namespace quillane {

class LinkDelayEstimator {
 public:
  struct Settings {
    // How long the lowest sample stays the base.
    double baseMemorySeconds = 20;
    // The base's memory is kept as the lowest sample of this many slots of equal length.
    std::size_t baseSlots = 10;
    // The current delay is the lowest of this many latest samples.
    std::size_t currentSamples = 3;
  };

  LinkDelayEstimator() : LinkDelayEstimator(Settings{}) {}
  explicit LinkDelayEstimator(Settings settings);

  // One round trip of `seconds` that ended at `now` (negative ones count as 0).
  void addSample(double seconds, TimeSource::SteadyTime now);
  // The lowest round trip remembered; none before the first sample.
  std::optional<double> baseSeconds() const;
  // The lowest of the latest samples; none before the first sample.
  std::optional<double> currentSeconds() const;
  // How much longer the latest round trips took than the base: the time data waits in queues
  // beyond the daemon. 0 before the first sample.
  double queueingSeconds() const;

 private:
  struct Slot {
    TimeSource::SteadyTime start;
    double lowest = 0;
  };

  const Settings settings_;
  // Oldest first; the last one is the slot `now` falls in.
  std::deque<Slot> slots_;
  std::deque<double> latest_;
};

}  // namespace quillane
