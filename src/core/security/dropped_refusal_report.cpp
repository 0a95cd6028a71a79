#include "core/security/dropped_refusal_report.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

// A claimed id as a line quotes it: cut short, in JSON quotes, so that nothing it holds (line
// breaks, terminal controls) reaches the console or the log as anything but text.
std::string quotedId(std::string_view id) {
  return Json(std::string(id)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A well-mixed 64-bit hash of an id (the standard hash finished with splitmix64's mixer).
std::uint64_t hashOf(std::string_view id) {
  std::uint64_t hash = std::hash<std::string_view>{}(id);
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
  return hash ^ (hash >> 31);
}

// What a line says of the refusals dropped for a reason, after their number.
std::string_view reasonText(DroppedRefusalReport::DropReason why) {
  using Reason = DroppedRefusalReport::DropReason;
  switch (why) {
    case Reason::provedNoPhone:
      return "proved no paired phone";
    case Reason::replayed:
      return "were copies of envelopes already received, replayed by someone who saw them";
    case Reason::notSignedByNamedPhone:
      return "named a paired phone but did not carry its signature";
    case Reason::tooManyWaitingApart:
      return "came while too many messages no paired phone vouches for waited";
    case Reason::tooManyWaitingInPhoneName:
      return "came while too many messages in a paired phone's name waited apart";
    case Reason::linkBusy:
      return "came while too many replies waited for the relay link";
  }
  return "were refused";
}

}  // namespace

DroppedRefusalReport::DroppedRefusalReport(std::shared_ptr<TimeSource> time,
                                           boost::asio::any_io_executor executor, Sinks sinks)
    : time_(time ? std::move(time) : TimeSource::system()),
      executor_(std::move(executor)),
      sinks_(std::move(sinks)) {}

// The timer's handle goes with it, which keeps its callback from running; nothing is posted to
// an executor that may be going too.
DroppedRefusalReport::~DroppedRefusalReport() = default;

void DroppedRefusalReport::noteDropped(std::string_view claimedId, DropReason why) {
  std::lock_guard guard(lock_);
  ++dropped_;
  ++droppedBy_[static_cast<std::size_t>(why)];
  noteClaimLocked(claimedId);
}

void DroppedRefusalReport::notePhoneSetApart(std::string_view phoneId) {
  std::lock_guard guard(lock_);
  const std::string id = echoedSenderValue(phoneId);
  if (phonesSetApart_.size() < kMaxPhonesSetApartNamed &&
      std::find(phonesSetApart_.begin(), phonesSetApart_.end(), id) == phonesSetApart_.end()) {
    phonesSetApart_.push_back(id);
  }
  armLocked();
}

void DroppedRefusalReport::noteUnlogged(std::string_view kind, std::string_view claimedId) {
  std::lock_guard guard(lock_);
  ++unlogged_;
  auto known = std::find_if(kinds_.begin(), kinds_.end(),
                            [kind](const auto& entry) { return entry.first == kind; });
  if (known != kinds_.end()) {
    ++known->second;
  } else if (kinds_.size() < kMaxKindsNamed) {
    kinds_.emplace_back(echoedSenderValue(kind), 1);
  } else {
    ++otherKinds_;
  }
  noteClaimLocked(claimedId);
}

void DroppedRefusalReport::noteClaimLocked(std::string_view claimedId) {
  const std::string id = echoedSenderValue(claimedId);
  const std::uint64_t hash = hashOf(id);
  // The estimate's register of the id: its first bits choose it, the rest give the rank.
  const std::size_t index = hash >> (64 - kRegisterBits);
  const std::uint64_t rest = (hash << kRegisterBits) | (std::uint64_t{1} << (kRegisterBits - 1));
  registers_[index] =
      std::max(registers_[index], static_cast<std::uint8_t>(std::countl_zero(rest) + 1));
  if (auto found = counted_.find(id); found != counted_.end()) {
    ++found->second.first;
  } else if (counted_.size() < kMaxIdsCounted) {
    counted_.emplace(id, std::make_pair(1, counted_.size()));
  } else {
    overflowed_ = true;
  }
  armLocked();
}

void DroppedRefusalReport::armLocked() {
  if (spellStart_) return;
  spellStart_ = time_->steadyNow();
  timer_ = time_->startTimer(executor_, kIntervalSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fire();
  });
}

void DroppedRefusalReport::fire() { flush(); }

void DroppedRefusalReport::flush() {
  Tally tally;
  {
    std::lock_guard guard(lock_);
    // Phones set apart with nothing refused unanswered make no line of their own.
    if (dropped_ == 0 && unlogged_ == 0) {
      resetLocked();
      return;
    }
    tally = tallyLocked();
    resetLocked();
  }
  const std::string summary = summaryOf(tally);
  if (sinks_.audit) sinks_.audit(summary, time_->now());
  if (sinks_.say) sinks_.say(summary);
}

DroppedRefusalReport::Tally DroppedRefusalReport::tally() const {
  std::lock_guard guard(lock_);
  return tallyLocked();
}

DroppedRefusalReport::Tally DroppedRefusalReport::tallyLocked() const {
  Tally tally{.dropped = dropped_,
              .droppedBy = droppedBy_,
              .unlogged = unlogged_,
              .unloggedKinds = kinds_,
              .phonesSetApart = phonesSetApart_};
  if (otherKinds_ > 0) tally.unloggedKinds.emplace_back("other kinds", otherKinds_);
  if (spellStart_) tally.seconds = TimeSource::secondsBetween(*spellStart_, time_->steadyNow());
  tally.distinctIds = counted_.size();
  if (overflowed_) {
    // HyperLogLog's estimate, with its linear counting while registers are still empty.
    double sum = 0;
    std::size_t empty = 0;
    for (std::uint8_t rank : registers_) {
      sum += std::ldexp(1.0, -rank);
      if (rank == 0) ++empty;
    }
    const double m = kRegisters;
    double estimate = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    if (estimate <= 2.5 * m && empty > 0) estimate = m * std::log(m / static_cast<double>(empty));
    tally.distinctIds = std::max<std::uint64_t>(kMaxIdsCounted + 1,
                                                static_cast<std::uint64_t>(std::llround(estimate)));
    tally.estimated = true;
  }
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> ids(counted_.begin(),
                                                                                   counted_.end());
  const std::size_t named = std::min(kIdsNamed, ids.size());
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(named), ids.end(),
                    [](const auto& a, const auto& b) {
                      return a.second.first != b.second.first ? a.second.first > b.second.first
                                                              : a.second.second < b.second.second;
                    });
  for (std::size_t i = 0; i < named; ++i) {
    tally.mostClaimed.emplace_back(ids[i].first, ids[i].second.first);
  }
  return tally;
}

void DroppedRefusalReport::resetLocked() {
  dropped_ = 0;
  droppedBy_.fill(0);
  phonesSetApart_.clear();
  unlogged_ = 0;
  kinds_.clear();
  otherKinds_ = 0;
  counted_.clear();
  overflowed_ = false;
  registers_.fill(0);
  spellStart_.reset();
  if (timer_) timer_->cancel();
  timer_.reset();
}

std::string DroppedRefusalReport::summaryOf(const Tally& tally) {
  const auto seconds = static_cast<std::int64_t>(std::ceil(tally.seconds));
  const auto refusals = [](std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " refusal" : " refusals");
  };
  std::string summary;
  if (tally.dropped > 0) summary = "Dropped " + refusals(tally.dropped) + " without an answer";
  if (tally.unlogged > 0) {
    summary += summary.empty() ? "Answered " : " and answered ";
    summary += refusals(tally.unlogged) + " without a line of their own (";
    for (std::size_t i = 0; i < tally.unloggedKinds.size(); ++i) {
      const auto& [kind, count] = tally.unloggedKinds[i];
      summary += (i == 0 ? "" : ", ") + kind + " " + std::to_string(count);
    }
    summary += ")";
  }
  summary += " in " + std::to_string(seconds) + " s: ";
  // Why they were dropped, reason by reason; refusals answered without a line are all of
  // messages that proved no paired phone.
  std::string reasons;
  for (std::size_t i = 0; i < kDropReasons; ++i) {
    if (tally.droppedBy[i] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += std::to_string(tally.droppedBy[i]) + " " +
               std::string(reasonText(static_cast<DropReason>(i)));
  }
  summary += reasons.empty() ? std::string("too many messages proved no paired phone") : reasons;
  summary += "; they claimed " + std::string(tally.estimated ? "about " : "") +
             std::to_string(tally.distinctIds) +
             (tally.distinctIds == 1 ? " distinct sender id" : " distinct sender ids") +
             " (an id a message claims is not proof of who sent it)";
  for (std::size_t i = 0; i < tally.mostClaimed.size(); ++i) {
    const auto& [id, count] = tally.mostClaimed[i];
    summary += (i == 0 ? ", the most claimed: " : ", ");
    summary += id.empty() ? std::string("none") : quotedId(id);
    summary += " (" + std::to_string(count) + ")";
  }
  if (!tally.phonesSetApart.empty()) {
    summary += ". Envelopes failed their checks in the name of the paired phone";
    summary += tally.phonesSetApart.size() == 1 ? " " : "s ";
    for (std::size_t i = 0; i < tally.phonesSetApart.size(); ++i) {
      summary += (i == 0 ? "" : ", ") + quotedId(tally.phonesSetApart[i]);
    }
    summary += ": messages in ";
    summary += tally.phonesSetApart.size() == 1 ? "that name" : "those names";
    summary += " were handled apart meanwhile, so only they waited, not the other phones'";
  }
  return summary + ".";
}

}  // namespace quillane
