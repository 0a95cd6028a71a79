#include "core/transport/phone_delivery_windows.h"

#include <algorithm>

#include "core/transport/stream_share_key.h"

namespace quillane {

PhoneDeliveryWindows::Phone& PhoneDeliveryWindows::phoneOf(std::string_view phone) {
  auto found = phones_.find(phone);
  if (found == phones_.end()) found = phones_.emplace(std::string(phone), Phone(settings_)).first;
  return found->second;
}

std::optional<TimeSource::SteadyTime> PhoneDeliveryWindows::silentAt(const Phone& phone) const {
  if (phone.marks.empty()) return std::nullopt;
  TimeSource::SteadyTime since = phone.lastAckAt.value_or(TimeSource::SteadyTime::min());
  for (const auto& [stream, marks] : phone.marks) since = std::max(since, marks.front().writtenAt);
  return since + TimeSource::after(settings_.ackSilenceSeconds);
}

bool PhoneDeliveryWindows::awaitsAcknowledgement(Phone& phone, TimeSource::SteadyTime now) const {
  const auto silent = silentAt(phone);
  if (!silent) return false;
  if (now < *silent) return true;
  // Given up: what was written counts as delivered, and the phone is paced from here.
  phone.marks.clear();
  phone.provenBytes = phone.writtenBytes;
  phone.proofs.clear();
  return false;
}

double PhoneDeliveryWindows::paceOf(const Phone& phone) const {
  return std::max(settings_.pacedBytesPerSecond, phone.shownRate.value_or(0));
}

void PhoneDeliveryWindows::refill(Phone& phone, TimeSource::SteadyTime now) const {
  if (phone.tokensAt && now > *phone.tokensAt) {
    phone.tokens =
        std::min(static_cast<double>(settings_.pacedBurstBytes),
                 phone.tokens + paceOf(phone) * TimeSource::secondsBetween(*phone.tokensAt, now));
  }
  if (!phone.tokensAt || now > *phone.tokensAt) phone.tokensAt = now;
}

bool PhoneDeliveryWindows::mayLeave(std::string_view phoneName, TimeSource::SteadyTime now) {
  Phone& phone = phoneOf(phoneName);
  if (awaitsAcknowledgement(phone, now)) {
    return phone.writtenBytes - phone.provenBytes < phone.window.bytes();
  }
  refill(phone, now);
  return !paceUnacknowledged_ || phone.tokens > 0;
}

void PhoneDeliveryWindows::written(std::string_view stream, std::size_t bytes,
                                   std::optional<std::uint64_t> acknowledgedAs,
                                   TimeSource::SteadyTime now) {
  Phone& phone = phoneOf(phoneOfShare(stream));
  const bool awaited = awaitsAcknowledgement(phone, now);
  refill(phone, now);
  if (!awaited && paceUnacknowledged_) phone.tokens -= static_cast<double>(bytes);
  phone.writtenBytes += bytes;
  if (!acknowledgedAs) {
    // Paced data counts as delivered at its pace.
    if (!awaited) phone.provenBytes = phone.writtenBytes;
    return;
  }
  auto& marks = phone.marks[std::string(stream)];
  // A stream that numbers its frames anew (a new stream under the same name) starts over.
  if (!marks.empty() && marks.back().sequence >= *acknowledgedAs) marks.clear();
  marks.push_back({*acknowledgedAs, phone.writtenBytes, now});
}

void PhoneDeliveryWindows::acknowledged(std::string_view stream, std::uint64_t sequence,
                                        TimeSource::SteadyTime now) {
  auto phoneAt = phones_.find(phoneOfShare(stream));
  if (phoneAt == phones_.end()) return;
  Phone& phone = phoneAt->second;
  auto marksAt = phone.marks.find(stream);
  if (marksAt == phone.marks.end()) return;
  auto& marks = marksAt->second;
  std::optional<Mark> last;
  while (!marks.empty() && marks.front().sequence <= sequence) {
    last = marks.front();
    marks.pop_front();
  }
  if (marks.empty()) phone.marks.erase(marksAt);
  if (!last) return;
  phone.delays.addSample(TimeSource::secondsBetween(last->writtenAt, now), now);
  const std::uint64_t inFlight = phone.writtenBytes - phone.provenBytes;
  const std::uint64_t proven = std::max(phone.provenBytes, last->writtenBytes);
  const std::uint64_t acked = proven - phone.provenBytes;
  phone.window.acknowledged(static_cast<std::size_t>(acked), static_cast<std::size_t>(inFlight),
                            phone.delays.queueingSeconds());
  phone.provenBytes = proven;
  phone.lastAckAt = now;
  // The delivery rate: what the acknowledgements proved over the time they span.
  const std::uint64_t total = (phone.proofs.empty() ? 0 : phone.proofs.back().second) + acked;
  phone.proofs.emplace_back(now, total);
  while (phone.proofs.size() > 2 &&
         TimeSource::secondsBetween(phone.proofs[1].first, now) >= settings_.rateMemorySeconds) {
    phone.proofs.pop_front();
  }
  const double span = TimeSource::secondsBetween(phone.proofs.front().first, now);
  if (span >= settings_.rateSpanSeconds) {
    phone.shownRate = static_cast<double>(total - phone.proofs.front().second) / span;
  }
}

std::optional<double> PhoneDeliveryWindows::secondsUntilChange(TimeSource::SteadyTime now) {
  std::optional<double> soonest;
  const auto consider = [&](double seconds) {
    seconds = std::max(seconds, 0.0);
    soonest = soonest ? std::min(*soonest, seconds) : seconds;
  };
  for (auto& [name, phone] : phones_) {
    if (awaitsAcknowledgement(phone, now)) {
      if (phone.writtenBytes - phone.provenBytes >= phone.window.bytes()) {
        consider(TimeSource::secondsBetween(now, *silentAt(phone)));
      }
      continue;
    }
    refill(phone, now);
    if (paceUnacknowledged_ && phone.tokens <= 0) consider((1 - phone.tokens) / paceOf(phone));
  }
  return soonest;
}

std::size_t PhoneDeliveryWindows::inFlightBytes(std::string_view phone) const {
  const auto found = phones_.find(phone);
  return found == phones_.end()
             ? 0
             : static_cast<std::size_t>(found->second.writtenBytes - found->second.provenBytes);
}

std::size_t PhoneDeliveryWindows::windowBytes(std::string_view phone) const {
  const auto found = phones_.find(phone);
  return found == phones_.end() ? settings_.window.initialBytes : found->second.window.bytes();
}

double PhoneDeliveryWindows::queueingSeconds(std::string_view phone) const {
  const auto found = phones_.find(phone);
  return found == phones_.end() ? 0 : found->second.delays.queueingSeconds();
}

double PhoneDeliveryWindows::pacedBytesPerSecond(std::string_view phone) const {
  const auto found = phones_.find(phone);
  return found == phones_.end() ? settings_.pacedBytesPerSecond : paceOf(found->second);
}

}  // namespace quillane
