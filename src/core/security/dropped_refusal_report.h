#pragma once
// What the daemon refuses in a flood without a word of its own, told to the owner: one audit
// line, and the same words on standard error, for each minute in which such refusals came, never
// a line per refusal, so that a flood neither goes unseen nor pushes the audit history out. Two
// sorts are counted:
//
// - refusals dropped unanswered (noteDropped): the fronts' and the envelope checks' bounds on
//   what proves no paired phone;
// - refusals answered whose audit line was left out (noteUnlogged): those of senders that proved
//   nothing, past the allowance of lines they get one by one (UnprovenRefusalAudit), counted by
//   kind ("PAIRING REJECTED_UNKNOWN_TOKEN", say).
//
// A line says how many of each, why those dropped were dropped (DropReason), how many distinct
// sender ids they claimed (claimed only: anyone on the relay channel can put any id in a
// message), the ids claimed most, and which paired phones' messages were handled apart from the
// other phones' meanwhile (notePhoneSetApart), since those are the phones such a flood slowed.
//
//   auto report = std::make_shared<DroppedRefusalReport>(time, executor,
//   DroppedRefusalReport::Sinks{
//       .audit = [audit](const std::string& summary, Date now) { ... },
//       .say = errorLog});
//   report->noteDropped(claimedId, why);     // for each refusal dropped unanswered, any thread
//   report->noteUnlogged(kind, claimedId);   // for each refusal answered without its own line
//   report->flush();                         // at a stop: the line of what was noted since
//
// The first note of a quiet spell arms a timer of kIntervalSeconds on `executor`; when it fires,
// the line of everything noted since is written, and the next note arms it again. Memory stays
// small whatever is claimed: ids are cut to a few bytes, at most kMaxIdsCounted are counted one
// by one, and beyond them the distinct ids are estimated; at most kMaxKindsNamed kinds are named,
// the rest counted together. Thread-safe; the sinks are called with no lock held, and never after
// the report has gone.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time/time_source.h"
#include "shared/text/date.h"

namespace quillane {

class DroppedRefusalReport : public std::enable_shared_from_this<DroppedRefusalReport> {
 public:
  static constexpr double kIntervalSeconds = 60;
  // Distinct claimed ids counted exactly; past them the number is estimated.
  static constexpr std::size_t kMaxIdsCounted = 1024;
  // The ids a line names, the most claimed first.
  static constexpr std::size_t kIdsNamed = 5;
  // The kinds of unlogged refusals a line names one by one; the others are counted together.
  static constexpr std::size_t kMaxKindsNamed = 8;
  // The audit category and outcome of a line.
  static constexpr std::string_view kCategory = "INBOUND_FLOOD";
  static constexpr std::string_view kOutcome = "REFUSALS_DROPPED";

  // Why a refusal was dropped unanswered.
  enum class DropReason {
    // The message proved no paired phone: it named none, or opened in no session of one.
    provedNoPhone,
    // A copy of an envelope already received, sent again by someone who saw it.
    replayed,
    // It named a paired phone but carried no signature of that phone's.
    notSignedByNamedPhone,
    // It came while the messages no paired phone vouches for held their bound.
    tooManyWaitingApart,
    // It came while the messages in a paired phone's name set apart held their bound.
    tooManyWaitingInPhoneName,
    // It came while the replies waiting for the relay link were over their bound.
    linkBusy,
  };
  static constexpr std::size_t kDropReasons = 6;
  // The paired phones a line names as handled apart.
  static constexpr std::size_t kMaxPhonesSetApartNamed = 5;

  struct Sinks {
    // The line's summary into the audit log, stamped `now`.
    std::function<void(const std::string& summary, Date now)> audit;
    // The same words for the owner's console (standard error in the daemon).
    std::function<void(const std::string& line)> say;
  };

  // What was noted in one spell, as a line tells it.
  struct Tally {
    std::uint64_t dropped = 0;
    // The dropped ones by reason, indexed by DropReason.
    std::array<std::uint64_t, kDropReasons> droppedBy{};
    // Refusals answered without a line of their own, and how many of each kind, in the order
    // the kinds were first seen (the ones past kMaxKindsNamed under "other kinds").
    std::uint64_t unlogged = 0;
    std::vector<std::pair<std::string, std::uint64_t>> unloggedKinds;
    // Distinct claimed ids, and whether that is an estimate.
    std::uint64_t distinctIds = 0;
    bool estimated = false;
    // The ids claimed most, with how often, the most first (ties: the first seen first).
    std::vector<std::pair<std::string, std::uint64_t>> mostClaimed;
    // The paired phones whose messages waited apart, in the order first noted.
    std::vector<std::string> phonesSetApart;
    double seconds = 0;
  };

  DroppedRefusalReport(std::shared_ptr<TimeSource> time, boost::asio::any_io_executor executor,
                       Sinks sinks);
  ~DroppedRefusalReport();
  DroppedRefusalReport(const DroppedRefusalReport&) = delete;
  DroppedRefusalReport& operator=(const DroppedRefusalReport&) = delete;

  // One refusal dropped unanswered, for `why`, of a message that claimed `claimedId` ("" when it
  // claimed none).
  void noteDropped(std::string_view claimedId, DropReason why);
  // The messages in the name of the paired phone `phoneId` are handled apart from the other
  // phones' for a while, because envelopes in its name failed their checks. Written with the
  // next line that says what was dropped.
  void notePhoneSetApart(std::string_view phoneId);
  // One refusal answered whose audit line of `kind` (category and outcome, words of this
  // daemon's own) was left out, of a message that claimed `claimedId`.
  void noteUnlogged(std::string_view kind, std::string_view claimedId);
  // Writes the line of what was noted since the last one now, if anything was.
  void flush();
  // What the next line would say.
  Tally tally() const;

  // The summary a line carries.
  static std::string summaryOf(const Tally& tally);

 private:
  // Registers of the estimate of distinct ids (HyperLogLog).
  static constexpr std::size_t kRegisterBits = 10;
  static constexpr std::size_t kRegisters = std::size_t{1} << kRegisterBits;

  // Counts the claimed id and arms the timer at the start of a spell; called with the lock held.
  void noteClaimLocked(std::string_view claimedId);
  void armLocked();
  Tally tallyLocked() const;
  void resetLocked();
  void fire();

  const std::shared_ptr<TimeSource> time_;
  const boost::asio::any_io_executor executor_;
  const Sinks sinks_;

  mutable std::mutex lock_;
  std::uint64_t dropped_ = 0;
  std::array<std::uint64_t, kDropReasons> droppedBy_{};
  std::vector<std::string> phonesSetApart_;
  std::uint64_t unlogged_ = 0;
  // The kinds named one by one, each with its count, in the order first seen; and the count of
  // the others.
  std::vector<std::pair<std::string, std::uint64_t>> kinds_;
  std::uint64_t otherKinds_ = 0;
  // Each id counted exactly, and the order it was first seen in.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> counted_;
  bool overflowed_ = false;
  std::array<std::uint8_t, kRegisters> registers_{};
  std::optional<TimeSource::SteadyTime> spellStart_;
  TimeSource::TimerHandle timer_;
};

}  // namespace quillane
