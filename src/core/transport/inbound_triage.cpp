#include "core/transport/inbound_triage.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "core/transport/relay_frame_handler.h"

namespace quillane {

InboundTriage::InboundTriage(PairedPhones pairedPhones, std::shared_ptr<TimeSource> time,
                             std::shared_ptr<DroppedRefusalReport> report)
    : pairedPhones_(std::move(pairedPhones)),
      time_(time ? std::move(time) : TimeSource::system()),
      report_(std::move(report)) {
  if (!pairedPhones_) throw std::invalid_argument("the triage needs to know the paired phones");
}

InboundTriage::Triaged InboundTriage::triage(std::string_view message) {
  if (message.size() > kMaxScannedBytes) return {};
  auto scanned = RelayFrameHandler::scanSender(message);
  Triaged triaged{.claimedId = std::move(scanned.id)};
  if (triaged.claimedId.empty() || !isPairedPhone(triaged.claimedId)) {
    triaged.lane = Lane::apart;
    triaged.line = scanned.pairingRequest ? Line::pairing : Line::others;
    return triaged;
  }
  const auto now = time_->steadyNow();
  std::lock_guard guard(lock_);
  auto found = phoneLines_.find(triaged.claimedId);
  if (found == phoneLines_.end()) return triaged;
  WaitingLine& line = found->second;
  // The name goes back with the phones' once nothing of it waits or runs apart, so that none of
  // its messages overtakes an earlier one.
  if (line.waiting.empty() && runningPhone_ != triaged.claimedId && now >= line.setApartUntil) {
    phoneLines_.erase(found);
    return triaged;
  }
  triaged.lane = Lane::apart;
  triaged.line = Line::phoneName;
  if (line.held && !line.releaseAsked) {
    line.releaseAsked = true;
    triaged.opensLine = true;
  }
  return triaged;
}

bool InboundTriage::isPairedPhone(const std::string& deviceId) {
  const auto now = time_->steadyNow();
  std::lock_guard guard(phonesLock_);
  if (!phonesAskedAt_ || TimeSource::secondsBetween(*phonesAskedAt_, now) >= kPairedPhonesSeconds) {
    phonesAskedAt_ = now;
    try {
      phones_ = pairedPhones_();
    } catch (...) {
      phones_.reset();
    }
  }
  return !phones_ || phones_->contains(deviceId);
}

void InboundTriage::notePhoneProven(const std::string& deviceId) {
  std::lock_guard guard(phonesLock_);
  if (phones_) phones_->insert(deviceId);
}

void InboundTriage::notePhoneFailed(const std::string& deviceId) {
  {
    // Only a name the list holds gets a line: names made up by the thousand never do.
    std::lock_guard guard(phonesLock_);
    if (!phones_ || !phones_->contains(deviceId)) return;
  }
  const auto until = time_->steadyNow() + TimeSource::after(kSetApartSeconds);
  bool opened = false;
  {
    std::lock_guard guard(lock_);
    auto [found, inserted] = phoneLines_.try_emplace(deviceId);
    if (inserted) found->second.held = true;
    found->second.setApartUntil = until;
    opened = inserted;
  }
  if (opened && report_) report_->notePhoneSetApart(deviceId);
}

InboundTriage::SetApart InboundTriage::setApart(const Triaged& triaged, std::size_t bytes,
                                                std::function<void()> handle) {
  const std::size_t held = bytes + kHeldBytesPerMessage;
  std::size_t droppedOldest = 0;
  std::optional<SetApart> taken;
  {
    std::lock_guard guard(lock_);
    WaitingLine* line = &others_;
    std::size_t bound = kMaxWaitingApartBytes;
    if (triaged.line == Line::pairing) {
      line = &pairing_;
      bound = kMaxWaitingPairingBytes;
    } else if (triaged.line == Line::phoneName) {
      line = &phoneLines_[triaged.claimedId];
      bound = kMaxWaitingInPhoneNameBytes;
      // A phone's own line keeps its newest messages: past its bound the oldest go, so that the
      // phone's latest message waits behind at most a bound's worth of others' checks.
      while (!line->waiting.empty() && line->bytes + held > bound) {
        line->bytes -= line->waiting.front().bytes;
        waitingBytes_ -= line->waiting.front().bytes;
        line->waiting.pop_front();
        ++droppedOldest;
      }
    }
    if (line->bytes + held <= bound) {
      line->bytes += held;
      waitingBytes_ += held;
      line->waiting.push_back({held, std::move(handle)});
      if (line->held || draining_) {
        taken = SetApart::queued;
      } else {
        draining_ = true;
        taken = SetApart::startDrain;
      }
    } else {
      ++droppedOldest;
    }
    dropped_ += droppedOldest;
  }
  if (report_) {
    for (std::size_t i = 0; i < droppedOldest; ++i) {
      report_->noteDropped(triaged.claimedId,
                           triaged.line == Line::phoneName
                               ? DroppedRefusalReport::DropReason::tooManyWaitingInPhoneName
                               : DroppedRefusalReport::DropReason::tooManyWaitingApart);
    }
  }
  return taken.value_or(SetApart::dropped);
}

bool InboundTriage::releaseLine(const std::string& phoneId) {
  std::lock_guard guard(lock_);
  auto found = phoneLines_.find(phoneId);
  if (found == phoneLines_.end()) return false;
  found->second.held = false;
  if (found->second.waiting.empty() || draining_) return false;
  draining_ = true;
  return true;
}

InboundTriage::NextLine InboundTriage::nextLineLocked() {
  if (!pairing_.waiting.empty()) return {.line = &pairing_};
  std::vector<NextLine> ready;
  for (auto& [phone, line] : phoneLines_) {
    if (!line.held && !line.waiting.empty()) ready.push_back({.line = &line, .phone = &phone});
  }
  if (!others_.waiting.empty()) ready.push_back({.line = &others_});
  if (ready.empty()) return {};
  return ready[turn_++ % ready.size()];
}

bool InboundTriage::drainApart(std::size_t atMost) {
  for (std::size_t done = 0; done < atMost; ++done) {
    Apart next;
    WaitingLine* line = nullptr;
    {
      std::lock_guard guard(lock_);
      const NextLine taken = nextLineLocked();
      if (!taken.line) {
        draining_ = false;
        return false;
      }
      line = taken.line;
      next = std::move(line->waiting.front());
      line->waiting.pop_front();
      if (taken.phone) runningPhone_ = *taken.phone;
    }
    try {
      next.handle();
    } catch (...) {
      // A handling that fails ends only itself.
    }
    // Its bytes count until it has been handled, like those of the phones' messages. A phone's
    // line stays while its message runs, so `line` is still there.
    next.handle = nullptr;
    std::lock_guard guard(lock_);
    line->bytes -= next.bytes;
    waitingBytes_ -= next.bytes;
    runningPhone_.reset();
  }
  std::lock_guard guard(lock_);
  if (!hasReadyLineLocked()) {
    draining_ = false;
    return false;
  }
  return true;
}

bool InboundTriage::hasReadyLineLocked() const {
  if (!pairing_.waiting.empty() || !others_.waiting.empty()) return true;
  for (const auto& [phone, line] : phoneLines_) {
    if (!line.held && !line.waiting.empty()) return true;
  }
  return false;
}

std::size_t InboundTriage::waitingApartBytes() const {
  std::lock_guard guard(lock_);
  return waitingBytes_;
}

std::uint64_t InboundTriage::droppedCount() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace quillane
