#pragma once
// What each phone's acknowledgements say about the path to it end to end, and how much of its
// live-stream data may leave the daemon now. A relay may read everything at once and answer the
// link's pings at once while it queues the data for a slow phone in its own memory: the pings
// then say nothing of that queue. A phone's acknowledgement of a desktop frame does: the phone
// has received everything the daemon wrote to it before that frame (one ordered path through
// the relay to that phone), and the time from the frame's write to its acknowledgement is a
// round trip that waited behind all of it.
//
// Per phone (read from a stream's name, phoneOfShare):
// - While frames the phone will acknowledge are on their way, its stream data leaves only while
//   what is in flight to it end to end fits a window kept near what its path drains in a short
//   target delay over its quickest round trip (SendWindow over LinkDelayEstimator, as the link
//   does for the queue its own pings can see).
// - While nothing of it awaits an acknowledgement (a terminal alone, sound alone, or a still
//   screen), or its acknowledgements stopped for `ackSilenceSeconds`, and the owner says the
//   path may hide its queue (`setPaceUnacknowledged`: nothing shows that the link's own pings
//   bound it),
//   its stream data leaves no faster than the delivery rate its acknowledgements last showed,
//   and never slower than `pacedBytesPerSecond`, which is also its pace until anything of it
//   was acknowledged.
// Replies are not counted or held here: only the link's live-stream data.
//
//   PhoneDeliveryWindows deliveries;
//   if (deliveries.mayLeave(phone, now)) write(message);
//   deliveries.written(stream, message.size(), frameSequence, now);  // once written
//   deliveries.acknowledged(stream, ackSequence, now);                // the phone's ack
//   if (auto wait = deliveries.secondsUntilChange(now)) retryAfter(*wait);
//
// Not thread-safe: the link's strand owns it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/time_source.h"
#include "core/transport/link_delay_estimator.h"
#include "core/transport/send_window.h"

namespace quillane {

class PhoneDeliveryWindows {
 public:
  struct Settings {
    // Kept near this much queueing over the quickest round trip: a little above the link's
    // own target, so that where the link's pings see the queue their window governs.
    SendWindow::Settings window{.targetDelaySeconds = 0.08,
                                .minBytes = 16 * 1024,
                                .initialBytes = 64 * 1024,
                                .maxBytes = 4 * 1024 * 1024};
    // The pace of a phone whose data nothing acknowledges, until its acknowledgements showed a
    // faster one: 512 kbit/s.
    double pacedBytesPerSecond = 64 * 1024;
    // What a paced phone may send at once after a pause.
    std::size_t pacedBurstBytes = 16 * 1024;
    // Frames unacknowledged this long after the last acknowledgement (or their write) are
    // given up: the phone closed the stream or went away, and its data is paced instead.
    double ackSilenceSeconds = 2;
    // The delivery rate is measured over acknowledgements at least this far apart, and over at
    // most `rateMemorySeconds` of them.
    double rateSpanSeconds = 0.25;
    double rateMemorySeconds = 2;
  };

  PhoneDeliveryWindows() : PhoneDeliveryWindows(Settings{}) {}
  explicit PhoneDeliveryWindows(Settings settings) : settings_(settings) {}

  // Whether phones whose data nothing acknowledges are paced (true at first), or left to what
  // bounds the path otherwise.
  void setPaceUnacknowledged(bool paced) { paceUnacknowledged_ = paced; }
  // Whether the live-stream data of `phone` may leave now.
  bool mayLeave(std::string_view phone, TimeSource::SteadyTime now);
  // A message of `stream` (streamShareKey) of `bytes` was written; `acknowledgedAs` is the
  // frame sequence the phone will acknowledge it by, when it will.
  void written(std::string_view stream, std::size_t bytes,
               std::optional<std::uint64_t> acknowledgedAs, TimeSource::SteadyTime now);
  // The phone acknowledged the frame `sequence` of `stream` (and with it every earlier one).
  void acknowledged(std::string_view stream, std::uint64_t sequence, TimeSource::SteadyTime now);
  // The soonest time from `now` at which a phone that may not send now may (its pace allows
  // it, or its acknowledgements are given up); none when that waits only for an
  // acknowledgement, or every phone may send.
  std::optional<double> secondsUntilChange(TimeSource::SteadyTime now);

  // For tests and reports: what is in flight to the phone end to end, its window, and the pace
  // it would get were nothing acknowledged.
  std::size_t inFlightBytes(std::string_view phone) const;
  std::size_t windowBytes(std::string_view phone) const;
  double pacedBytesPerSecond(std::string_view phone) const;
  // The queueing delay the phone's acknowledgements show (LinkDelayEstimator); 0 before any.
  double queueingSeconds(std::string_view phone) const;

 private:
  struct Mark {
    std::uint64_t sequence = 0;
    // The phone's written bytes up to and with this frame.
    std::uint64_t writtenBytes = 0;
    TimeSource::SteadyTime writtenAt;
  };
  struct Phone {
    explicit Phone(const Settings& settings)
        : window(settings.window), tokens(static_cast<double>(settings.pacedBurstBytes)) {}
    std::uint64_t writtenBytes = 0;
    std::uint64_t provenBytes = 0;
    // Per stream, the frames awaiting their acknowledgement, oldest first.
    std::map<std::string, std::deque<Mark>, std::less<>> marks;
    std::optional<TimeSource::SteadyTime> lastAckAt;
    LinkDelayEstimator delays;
    SendWindow window;
    // The proven bytes at recent acknowledgements, oldest first, and the rate they showed.
    std::deque<std::pair<TimeSource::SteadyTime, std::uint64_t>> proofs;
    std::optional<double> shownRate;
    // The paced allowance, in bytes (below zero after a message larger than it), as of
    // `tokensAt`.
    double tokens;
    std::optional<TimeSource::SteadyTime> tokensAt;
  };

  Phone& phoneOf(std::string_view phone);
  // Whether acknowledgements are awaited: frames are on their way and the acknowledgements
  // have not gone silent. Gives silent ones up.
  bool awaitsAcknowledgement(Phone& phone, TimeSource::SteadyTime now) const;
  // When the phone's pending acknowledgements count as silent.
  std::optional<TimeSource::SteadyTime> silentAt(const Phone& phone) const;
  double paceOf(const Phone& phone) const;
  void refill(Phone& phone, TimeSource::SteadyTime now) const;

  const Settings settings_;
  std::map<std::string, Phone, std::less<>> phones_;
  bool paceUnacknowledged_ = true;
};

}  // namespace quillane
