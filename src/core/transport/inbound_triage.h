#pragma once
// Where a message the relay brings waits before it is handled. Anyone on the relay channel can
// send the daemon messages in any name, as fast as the relay forwards them, and each costs the
// daemon more than it costs the sender; a phone's request must not wait behind thousands of them.
// So each small message is looked at as it arrives, by a scan for the sender it names (nothing of
// it is kept):
//
// - one that names an active paired phone (its hello, its envelopes, a pairing request of its
//   own) goes on with the phones' messages, unless that phone's name is set apart (below);
// - any other is set apart: handled one at a time by one drain at a time on a thread of the
//   caller's choice, never ahead of the phones' messages. What is set apart waits in lines, each
//   in the order it came, each with a bound on what it holds (the message's bytes and what
//   keeping it costs, kHeldBytesPerMessage): past its bound a message is dropped unanswered,
//   counted, and noted in the dropped-refusal report (when there is one). The drain takes a
//   waiting pairing request first (a new phone's, which floods in made-up names would otherwise
//   crowd out), then the other lines in turn, one message each.
// - A paired phone in whose name envelopes fail their checks (notePhoneFailed: copies of its
//   envelopes replayed, forgeries in its id) has its name set apart for kSetApartSeconds after
//   the last such failure: its messages, the failing ones and its own, wait in a line of that
//   name, so whatever their checks cost slows that phone alone, never the others. Its line opens
//   held (opensLine): the caller releases it (releaseLine) once the phones' messages routed
//   before it have been taken in their order, so that the phone's stream data keeps its order;
//   the name goes back with the phones' once its line is empty and the time is over.
//
// A message over kMaxScannedBytes is not scanned (a scan of megabytes would hold up the reading
// of everything behind it): it goes with the phones', whose bound in bytes holds few of them.
//
// The paired phones are asked for at most every kPairedPhonesSeconds, so that a flood does not
// make the link's thread queue for the registry with every message; the choice of lane decides
// no refusal (the envelope checks read the registry themselves), so a phone paired or revoked
// within that time is merely handled in the other lane. While the phones cannot be told (a
// registry that cannot be read), every message goes with the phones'. A phone that proves itself
// (notePhoneProven) is counted among them at once, so that its messages never take both lanes.
//
//   InboundTriage triage(pairedPhones, time, report);
//   auto triaged = triage.triage(bytes);                        // the link's thread
//   if (triaged.lane == InboundTriage::Lane::apart) {
//     if (triaged.opensLine) ordered.post([&] { if (triage.releaseLine(id)) startDrain(); });
//     if (triage.setApart(triaged, bytes.capacity(), handle) ==
//     InboundTriage::SetApart::startDrain)
//       pool.post([&] { while (triage.drainApart(64)) {} });
//   }
//
// Thread-safe; the handlers are called with no lock held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  // What the messages set apart in names no paired phone holds may hold together.
  static constexpr std::size_t kMaxWaitingApartBytes = 1024 * 1024;
  // What the pairing requests set apart may hold together.
  static constexpr std::size_t kMaxWaitingPairingBytes = 1024 * 1024;
  // What the line of one paired phone's name may hold. Past it the line's oldest messages are
  // dropped, not the newest: a flood in the phone's name then delays the phone's latest message
  // by at most this much of the flood's checks, and does not lock the phone out.
  static constexpr std::size_t kMaxWaitingInPhoneNameBytes = 512 * 1024;
  // What keeping a message set apart costs beside its bytes (its place in a line, its handling
  // and their allocations), counted against the bounds: an empty message is not free.
  static constexpr std::size_t kHeldBytesPerMessage = 256;

  // How long the list of paired phones is used before it is asked for again.
  static constexpr double kPairedPhonesSeconds = 0.01;
  // How long a paired phone's name stays set apart after an envelope in it failed its checks.
  static constexpr double kSetApartSeconds = 5;

  // The device ids of the active paired phones; throws when they cannot be told.
  using PairedPhones = std::function<std::set<std::string>()>;

  enum class Lane { phones, apart };
  // The line a message set apart waits in.
  enum class Line {
    // Messages in names no paired phone holds.
    others,
    // A pairing request of a phone not paired yet.
    pairing,
    // Messages in a paired phone's name while it is set apart.
    phoneName,
  };
  struct Triaged {
    Lane lane = Lane::phones;
    // The sender the message names ("" when it names none, or was not scanned).
    std::string claimedId;
    Line line = Line::others;
    // The first message of a phone's line that opened held: the caller releases it.
    bool opensLine = false;
  };
  // What became of a message set apart.
  enum class SetApart {
    // Queued behind others, with a drain under way (or its line held).
    queued,
    // Queued, and no drain is under way: the caller starts one.
    startDrain,
    // Dropped: its line holds its bound.
    dropped,
  };

  InboundTriage(PairedPhones pairedPhones, std::shared_ptr<TimeSource> time,
                std::shared_ptr<DroppedRefusalReport> report);

  Triaged triage(std::string_view message);
  // Queues `handle`, the handling of a message triaged as `triaged` that holds `bytes`, in its
  // line behind those set apart before it.
  SetApart setApart(const Triaged& triaged, std::size_t bytes, std::function<void()> handle);
  // Runs at most `atMost` of the handlings set apart; true when more wait (the drain goes on:
  // call again), false when none is left to run (the drain has ended).
  bool drainApart(std::size_t atMost);
  // Lets the drain take the line of `phoneId` that opened held; true when the caller starts a
  // drain.
  bool releaseLine(const std::string& phoneId);

  // A reply that proves `deviceId` went out (its pairing answer, its accepted handshake, a
  // sealed reply): its messages go with the phones' from now on, even when the list of paired
  // phones was asked for before it paired. Without this, a phone that just paired would have its
  // next messages set apart while later ones went with the phones', out of their order.
  void notePhoneProven(const std::string& deviceId);
  // An envelope in the name of `deviceId` failed its checks (it proved no sender): when that
  // is a paired phone's name, it is set apart for kSetApartSeconds from now.
  void notePhoneFailed(const std::string& deviceId);

  // What the messages set apart and not yet handled hold.
  std::size_t waitingApartBytes() const;
  // The messages dropped because their line held its bound.
  std::uint64_t droppedCount() const;

 private:
  struct Apart {
    std::size_t bytes;
    std::function<void()> handle;
  };
  struct WaitingLine {
    std::deque<Apart> waiting;
    std::size_t bytes = 0;
    // A phone's line not released yet: the drain passes it by.
    bool held = false;
    // Whether a message has been told to open it (opensLine).
    bool releaseAsked = false;
    // Until when a phone's name stays set apart.
    TimeSource::SteadyTime setApartUntil{};
  };

  // Whether `deviceId` is an active paired phone's, by the list of at most kPairedPhonesSeconds
  // ago (true for every id while the list cannot be had).
  bool isPairedPhone(const std::string& deviceId);
  // The line to take the next handling from, pairing requests first, with the phone's name for
  // a phone's line; none when none waits that may be taken.
  struct NextLine {
    WaitingLine* line = nullptr;
    const std::string* phone = nullptr;
  };
  NextLine nextLineLocked();
  bool hasReadyLineLocked() const;

  const PairedPhones pairedPhones_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<DroppedRefusalReport> report_;
  // The list of paired phones and when it was asked for; none while it could not be had.
  std::mutex phonesLock_;
  std::optional<std::set<std::string>> phones_;
  std::optional<TimeSource::SteadyTime> phonesAskedAt_;

  mutable std::mutex lock_;
  WaitingLine others_;
  WaitingLine pairing_;
  // The lines of the paired phones' names set apart (at most one per paired phone).
  std::map<std::string, WaitingLine, std::less<>> phoneLines_;
  // Turns of the lines other than pairing's, for the drain.
  std::size_t turn_ = 0;
  // The phone whose line's message the drain handles now: its line stays while it runs.
  std::optional<std::string> runningPhone_;
  // The bytes of every line and of the handling under way.
  std::size_t waitingBytes_ = 0;
  bool draining_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace quillane
