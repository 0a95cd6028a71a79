#pragma once
// Where a message the relay brings waits before it is handled. Anyone on the relay channel can
// send the daemon messages in any name, as fast as the relay forwards them, and each costs the
// daemon more than it costs the sender; a phone's request must not wait behind thousands of them.
// So each small message is looked at as it arrives, by a scan for the sender it names (nothing of
// it is kept):
//
// - one that names an active paired phone (its hello, its envelopes, a pairing request of its
//   own) goes on with the phones' messages;
// - any other (a new phone's pairing request, and whatever a flood sends in ids of its own) is
//   set apart: handled one at a time, in the order they came, by one drain at a time on a thread
//   of the caller's choice, never ahead of the phones' messages. They hold at most
//   kMaxWaitingApartBytes together; one that would pass that is dropped unanswered, counted,
//   and noted in the dropped-refusal report (when there is one).
//
// A message over kMaxScannedBytes is not scanned (a scan of megabytes would hold up the reading
// of everything behind it): it goes with the phones', whose bound in bytes holds few of them.
// Messages in a paired phone's name go with that phone's too, whoever sent them: the envelope
// checks tell them apart, and their failures have bounds of their own (EnvelopeAllowance).
//
// The paired phones are asked for at most every kPairedPhonesSeconds, so that a flood does not
// make the link's thread queue for the registry with every message; the choice of lane decides
// no refusal (the envelope checks read the registry themselves), so a phone paired or revoked
// within that time is merely handled in the other lane. While the phones cannot be told (a
// registry that cannot be read), every message goes with the phones'. A phone that proves itself
// (notePhoneProven) is counted among them at once, so that its messages never take both lanes.
//
//   InboundTriage triage(pairedPhones, time, report);
//   if (triage.triage(bytes).lane == InboundTriage::Lane::apart) {   // the link's thread
//     if (triage.setApart(bytes.size(), claimedId, handle) == InboundTriage::SetApart::startDrain)
//       pool.post([&] { while (triage.drainApart(64)) {} });
//   }
//
// Thread-safe; the handlers are called with no lock held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/time/time_source.h"

namespace quillane {

class DroppedRefusalReport;

class InboundTriage {
 public:
  // The largest message scanned for its sender.
  static constexpr std::size_t kMaxScannedBytes = 16 * 1024;
  // What the messages set apart may hold together.
  static constexpr std::size_t kMaxWaitingApartBytes = 1024 * 1024;

  // How long the list of paired phones is used before it is asked for again.
  static constexpr double kPairedPhonesSeconds = 0.01;

  // The device ids of the active paired phones; throws when they cannot be told.
  using PairedPhones = std::function<std::set<std::string>()>;

  enum class Lane { phones, apart };
  struct Triaged {
    Lane lane = Lane::phones;
    // The sender the message names ("" when it names none, or was not scanned).
    std::string claimedId;
  };
  // What became of a message set apart.
  enum class SetApart {
    // Queued behind others, with a drain under way.
    queued,
    // Queued, and no drain is under way: the caller starts one.
    startDrain,
    // Dropped: the messages set apart hold their bound.
    dropped,
  };

  InboundTriage(PairedPhones pairedPhones, std::shared_ptr<TimeSource> time,
                std::shared_ptr<DroppedRefusalReport> report);

  Triaged triage(std::string_view message);
  // Queues `handle`, the handling of a message of `bytes` that claims `claimedId`, behind those
  // set apart before it.
  SetApart setApart(std::size_t bytes, const std::string& claimedId, std::function<void()> handle);
  // Runs at most `atMost` of the handlings set apart, in order; true when more wait (the drain
  // goes on: call again), false when none is left (the drain has ended).
  bool drainApart(std::size_t atMost);

  // A reply that proves `deviceId` went out (its pairing answer, its accepted handshake, a
  // sealed reply): its messages go with the phones' from now on, even when the list of paired
  // phones was asked for before it paired. Without this, a phone that just paired would have its
  // next messages set apart while later ones went with the phones', out of their order.
  void notePhoneProven(const std::string& deviceId);

  // The bytes of the messages set apart and not yet handled.
  std::size_t waitingApartBytes() const;
  // The messages dropped because those set apart held their bound.
  std::uint64_t droppedCount() const;

 private:
  struct Apart {
    std::size_t bytes;
    std::function<void()> handle;
  };

  // Whether `deviceId` is an active paired phone's, by the list of at most kPairedPhonesSeconds
  // ago (true for every id while the list cannot be had).
  bool isPairedPhone(const std::string& deviceId);

  const PairedPhones pairedPhones_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<DroppedRefusalReport> report_;
  // The list of paired phones and when it was asked for; none while it could not be had.
  std::mutex phonesLock_;
  std::optional<std::set<std::string>> phones_;
  std::optional<TimeSource::SteadyTime> phonesAskedAt_;

  mutable std::mutex lock_;
  std::deque<Apart> apart_;
  // The bytes of `apart_` and of the one being handled.
  std::size_t waitingBytes_ = 0;
  bool draining_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace quillane
