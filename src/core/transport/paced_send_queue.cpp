#include "core/transport/paced_send_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "core/transport/relay_web_socket_link.h"
#include "core/transport/stream_share_key.h"

namespace quillane {

namespace {

// How long the measures of the rate are remembered, in seconds of busy writing: older writes
// weigh less by a factor e for each of these that passed since.
constexpr double kRateMemorySeconds = 2;

}  // namespace

PacedSendQueue::PacedSendQueue(Bounds bounds, std::shared_ptr<TimeSource> time)
    : bounds_(bounds), time_(time ? std::move(time) : TimeSource::system()) {}

std::size_t PacedSendQueue::boundLocked() const {
  const std::size_t ceiling = bounds_.maxQueuedBytes;
  const std::size_t floor = std::min(bounds_.minQueuedBytes, ceiling);
  if (!rate_) return floor;
  const double wanted = *rate_ * bounds_.queuedSeconds;
  if (wanted >= static_cast<double>(ceiling)) return ceiling;
  return std::max(floor, static_cast<std::size_t>(wanted));
}

std::size_t PacedSendQueue::streamBytesLocked(const std::string& stream) const {
  const auto found = pushBytesByStream_.find(stream);
  return found == pushBytesByStream_.end() ? 0 : found->second;
}

std::size_t PacedSendQueue::shareLocked(const std::string& stream) const {
  const std::size_t bound = boundLocked();
  const std::size_t room = bound > sizes_.replyBytes ? bound - sizes_.replyBytes : 0;
  // The room goes to the phones with pushes queued, the asking stream's phone counted, and each
  // phone's part to its streams, the asking stream counted.
  const std::string_view phone = phoneOfShare(stream);
  std::set<std::string_view> phones{phone};
  std::size_t phoneStreams = 1;
  for (const auto& [name, bytes] : pushBytesByStream_) {
    const std::string_view ofPhone = phoneOfShare(name);
    phones.insert(ofPhone);
    if (ofPhone == phone && name != stream) ++phoneStreams;
  }
  return room / phones.size() / phoneStreams;
}

bool PacedSendQueue::hasRoomLocked(const std::string& stream) const {
  return closed_ || streamBytesLocked(stream) < shareLocked(stream);
}

PacedSendQueue::Outcome PacedSendQueue::reserve(std::size_t bytes, const Text& what) {
  const auto now = time_->steadyNow();
  std::lock_guard guard(lock_);
  if (closed_) return Outcome::noLink;
  if (what.kind == Kind::push && what.pacing == PushPacing::failWhenFull &&
      !hasRoomLocked(what.stream)) {
    return Outcome::noRoom;
  }
  if (sizes_.bytes == 0) busySince_ = now;
  sizes_.bytes += bytes;
  if (what.kind == Kind::push && bytes > 0) pushBytesByStream_[what.stream] += bytes;
  if (what.kind != Kind::push) {
    sizes_.replyBytes += bytes;
    replyBytesByPhone_[countedUnder(what)] += bytes;
  }
  if (what.kind == Kind::busyAnswer) sizes_.busyAnswerBytes += bytes;
  return Outcome::queued;
}

void PacedSendQueue::release(std::size_t bytes, const Text& what, bool written) {
  const auto now = time_->steadyNow();
  std::vector<Waiter> waiters;
  {
    std::lock_guard guard(lock_);
    // The link wrote without a pause since `busySince_`: that stretch measures its rate.
    if (written && busySince_) {
      sampleSeconds_ += std::chrono::duration<double>(now - *busySince_).count();
      sampleBytes_ += bytes;
      if (sampleSeconds_ >= kRateSampleSeconds ||
          (sampleSeconds_ > 0 && sampleBytes_ >= bounds_.minQueuedBytes)) {
        // The rate is what was written over how long it took, both weighted by age, never an
        // average of each measure's own rate: a socket that takes a large message in a blink
        // (its buffer had just emptied) measures a huge rate over a tiny time, which must not
        // weigh as much as the seconds of slow writing around it.
        const double kept = std::exp(-sampleSeconds_ / kRateMemorySeconds);
        weightedBytes_ = weightedBytes_ * kept + static_cast<double>(sampleBytes_);
        weightedSeconds_ = weightedSeconds_ * kept + sampleSeconds_;
        // The first measure waits for kRateSampleSeconds of writing in all: a first large
        // message taken by an empty socket says nothing of the link behind it.
        if (weightedSeconds_ >= kRateSampleSeconds) rate_ = weightedBytes_ / weightedSeconds_;
        sampleBytes_ = 0;
        sampleSeconds_ = 0;
      }
    }
    sizes_.bytes -= std::min(bytes, sizes_.bytes);
    if (sizes_.bytes > 0) {
      busySince_ = now;
    } else {
      busySince_.reset();
    }
    if (what.kind == Kind::push) {
      if (auto stream = pushBytesByStream_.find(what.stream); stream != pushBytesByStream_.end()) {
        stream->second -= std::min(bytes, stream->second);
        if (stream->second == 0) pushBytesByStream_.erase(stream);
      }
    } else {
      sizes_.replyBytes -= std::min(bytes, sizes_.replyBytes);
      if (auto phone = replyBytesByPhone_.find(countedUnder(what));
          phone != replyBytesByPhone_.end()) {
        phone->second -= std::min(bytes, phone->second);
        if (phone->second == 0) replyBytesByPhone_.erase(phone);
      }
    }
    if (what.kind == Kind::busyAnswer) {
      sizes_.busyAnswerBytes -= std::min(bytes, sizes_.busyAnswerBytes);
    }
    // A stream resumes once it is down to half its share; a stream that emptied makes the
    // others' shares larger.
    for (auto waiter = roomWaiters_.begin(); waiter != roomWaiters_.end();) {
      const std::size_t share = shareLocked(waiter->stream);
      if (share > 0 && streamBytesLocked(waiter->stream) <= share / 2) {
        waiters.push_back(std::move(*waiter));
        waiter = roomWaiters_.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }
  resumeAll(std::move(waiters));
}

PacedSendQueue::Outcome PacedSendQueue::send(RelayWebSocketLink& link, std::string text,
                                             const Text& what, WriteFailed writeFailed) {
  const std::size_t bytes = text.size();
  const Outcome outcome = reserve(bytes, what);
  if (outcome != Outcome::queued) return outcome;
  link.send(
      std::move(text),
      [self = shared_from_this(), bytes, what,
       writeFailed = std::move(writeFailed)](std::optional<std::string> error) {
        self->release(bytes, what, !error);
        if (error && writeFailed) writeFailed(*error);
      },
      what.kind == Kind::push ? RelayWebSocketLink::Lane::stream : RelayWebSocketLink::Lane::reply,
      what.stream, what.acknowledgedAs);
  return Outcome::queued;
}

PacedSendQueue::Admission PacedSendQueue::admission(const std::string& phone) const {
  std::lock_guard guard(lock_);
  const auto ofPhone = replyBytesByPhone_.find(phone);
  const std::size_t phoneBytes = ofPhone == replyBytesByPhone_.end() ? 0 : ofPhone->second;
  if (sizes_.replyBytes < bounds_.maxQueuedReplyBytes &&
      phoneBytes < bounds_.maxQueuedReplyBytesPerPhone) {
    return Admission::handle;
  }
  if (sizes_.busyAnswerBytes < kBusyAnswerRoomBytes) return Admission::refuse;
  return Admission::drop;
}

bool PacedSendQueue::isFull(const std::string& stream) const {
  std::lock_guard guard(lock_);
  return !hasRoomLocked(stream);
}

bool PacedSendQueue::hasRoomOrWait(const std::string& stream, std::function<void()> resume) {
  std::lock_guard guard(lock_);
  if (hasRoomLocked(stream)) return true;
  roomWaiters_.push_back({stream, std::move(resume)});
  return false;
}

std::size_t PacedSendQueue::shareBytes(const std::string& stream) const {
  std::lock_guard guard(lock_);
  return shareLocked(stream);
}

std::size_t PacedSendQueue::streamBytes(const std::string& stream) const {
  std::lock_guard guard(lock_);
  return streamBytesLocked(stream);
}

std::size_t PacedSendQueue::waitingForRoom() const {
  std::lock_guard guard(lock_);
  return roomWaiters_.size();
}

void PacedSendQueue::close() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    waiters.swap(roomWaiters_);
  }
  resumeAll(std::move(waiters));
}

bool PacedSendQueue::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

PacedSendQueue::Sizes PacedSendQueue::sizes() const {
  std::lock_guard guard(lock_);
  return sizes_;
}

std::size_t PacedSendQueue::boundBytes() const {
  std::lock_guard guard(lock_);
  return boundLocked();
}

std::optional<double> PacedSendQueue::drainRate() const {
  std::lock_guard guard(lock_);
  return rate_;
}

double PacedSendQueue::drainSeconds() const {
  std::lock_guard guard(lock_);
  const double floorRate =
      static_cast<double>(std::min(bounds_.minQueuedBytes, bounds_.maxQueuedBytes)) /
      bounds_.queuedSeconds;
  const double rate = std::max(rate_.value_or(floorRate), floorRate);
  return rate > 0 ? static_cast<double>(sizes_.bytes) / rate : 0;
}

void PacedSendQueue::resumeAll(std::vector<Waiter> waiters) {
  for (auto& waiter : waiters) {
    if (waiter.resume) waiter.resume();
  }
}

}  // namespace quillane
