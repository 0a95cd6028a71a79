#include "core/transport/paced_send_queue.h"

#include <algorithm>
#include <utility>

#include "core/transport/relay_web_socket_link.h"

namespace quillane {

PacedSendQueue::PacedSendQueue(Bounds bounds) : bounds_(bounds) {}

PacedSendQueue::Outcome PacedSendQueue::reserve(std::size_t bytes, Kind kind, PushPacing pacing) {
  std::lock_guard guard(lock_);
  if (closed_) return Outcome::noLink;
  if (kind == Kind::push && pacing == PushPacing::failWhenFull &&
      sizes_.bytes >= bounds_.maxQueuedBytes) {
    return Outcome::noRoom;
  }
  sizes_.bytes += bytes;
  if (kind != Kind::push) sizes_.replyBytes += bytes;
  if (kind == Kind::busyAnswer) sizes_.busyAnswerBytes += bytes;
  return Outcome::queued;
}

void PacedSendQueue::release(std::size_t bytes, Kind kind) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard guard(lock_);
    sizes_.bytes -= std::min(bytes, sizes_.bytes);
    if (kind != Kind::push) sizes_.replyBytes -= std::min(bytes, sizes_.replyBytes);
    if (kind == Kind::busyAnswer) {
      sizes_.busyAnswerBytes -= std::min(bytes, sizes_.busyAnswerBytes);
    }
    if (sizes_.bytes <= bounds_.maxQueuedBytes / 2) waiters.swap(roomWaiters_);
  }
  resumeAll(std::move(waiters));
}

PacedSendQueue::Outcome PacedSendQueue::send(RelayWebSocketLink& link, std::string text, Kind kind,
                                             PushPacing pacing, WriteFailed writeFailed) {
  const std::size_t bytes = text.size();
  const Outcome outcome = reserve(bytes, kind, pacing);
  if (outcome != Outcome::queued) return outcome;
  link.send(std::move(text),
            [self = shared_from_this(), bytes, kind,
             writeFailed = std::move(writeFailed)](std::optional<std::string> error) {
              self->release(bytes, kind);
              if (error && writeFailed) writeFailed(*error);
            });
  return Outcome::queued;
}

PacedSendQueue::Admission PacedSendQueue::admission() const {
  std::lock_guard guard(lock_);
  if (sizes_.replyBytes < bounds_.maxQueuedReplyBytes) return Admission::handle;
  if (sizes_.busyAnswerBytes < kBusyAnswerRoomBytes) return Admission::refuse;
  return Admission::drop;
}

bool PacedSendQueue::isFull() const {
  std::lock_guard guard(lock_);
  return !closed_ && sizes_.bytes >= bounds_.maxQueuedBytes;
}

bool PacedSendQueue::hasRoomOrWait(std::function<void()> resume) {
  std::lock_guard guard(lock_);
  if (closed_ || sizes_.bytes < bounds_.maxQueuedBytes) return true;
  roomWaiters_.push_back(std::move(resume));
  return false;
}

void PacedSendQueue::close() {
  std::vector<std::function<void()>> waiters;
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

void PacedSendQueue::resumeAll(std::vector<std::function<void()>> waiters) {
  for (auto& resume : waiters) {
    if (resume) resume();
  }
}

}  // namespace quillane
