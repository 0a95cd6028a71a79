#include "core/transport/inbound_triage.h"

#include <stdexcept>
#include <utility>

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
  Triaged triaged{.claimedId = RelayFrameHandler::senderOf(message)};
  if (triaged.claimedId.empty() || !isPairedPhone(triaged.claimedId)) triaged.lane = Lane::apart;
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

InboundTriage::SetApart InboundTriage::setApart(std::size_t bytes, const std::string& claimedId,
                                                std::function<void()> handle) {
  {
    std::lock_guard guard(lock_);
    if (waitingBytes_ + bytes <= kMaxWaitingApartBytes) {
      waitingBytes_ += bytes;
      apart_.push_back({bytes, std::move(handle)});
      return std::exchange(draining_, true) ? SetApart::queued : SetApart::startDrain;
    }
    ++dropped_;
  }
  if (report_) report_->noteDropped(claimedId);
  return SetApart::dropped;
}

bool InboundTriage::drainApart(std::size_t atMost) {
  for (std::size_t done = 0; done < atMost; ++done) {
    Apart next;
    {
      std::lock_guard guard(lock_);
      if (apart_.empty()) {
        draining_ = false;
        return false;
      }
      next = std::move(apart_.front());
      apart_.pop_front();
    }
    try {
      next.handle();
    } catch (...) {
      // A handling that fails ends only itself.
    }
    // Its bytes count until it has been handled, like those of the phones' messages.
    next.handle = nullptr;
    std::lock_guard guard(lock_);
    waitingBytes_ -= next.bytes;
  }
  std::lock_guard guard(lock_);
  if (apart_.empty()) {
    draining_ = false;
    return false;
  }
  return true;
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
