#pragma once
// One link's send queue as its producers see it: the bytes handed to the link and not yet
// written to its socket, the replies among them and, of those, the busy answers.
//
// - Pushes that may fail are refused while the queue holds its bound ("no room"); producers
//   that asked for room and found none are resumed, in the order they asked, once the queue is
//   down to half of it, or when it closes. Replies, and pushes made after waiting for room, are
//   queued whatever the queue holds, so nothing already taken on is lost.
// - While the replies hold their own bound, new requests are refused at once with the busy
//   answer, as long as the busy answers queued hold less than kBusyAnswerRoomBytes, and are
//   dropped unanswered after that.
// - Once closed (its link ended) it queues nothing more ("no link") and has room for everyone.
//
//   auto queue = std::make_shared<PacedSendQueue>(PacedSendQueue::Bounds{4 << 20, 4 << 20});
//   if (queue->admission() == PacedSendQueue::Admission::handle) handle(request);
//   queue->send(*link, replyText, PacedSendQueue::Kind::reply, onWriteFailed);
//   if (!queue->hasRoomOrWait(resume)) return;   // `resume` comes once there is room
//   queue->close();                              // the link ended
//
// Thread-safe. Its lock is never held while calling a link, a `resume` or an `onWriteFailed`;
// the completion of each write holds the queue, so it may outlive its owner.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/services/live_stream_push_path.h"

namespace quillane {

class RelayWebSocketLink;

class PacedSendQueue : public std::enable_shared_from_this<PacedSendQueue> {
 public:
  // What the busy answers queued may hold before refused requests go unanswered.
  static constexpr std::size_t kBusyAnswerRoomBytes = 64 * 1024;

  struct Bounds {
    // At this many queued bytes pushes that may fail are refused and producers wait for room.
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    // At this many bytes of queued replies new requests are refused.
    std::size_t maxQueuedReplyBytes = 4 * 1024 * 1024;
  };
  // What a text is, for the bounds.
  enum class Kind { push, reply, busyAnswer };
  // What became of a text given to `send`.
  enum class Outcome { queued, noRoom, noLink };
  // What to do with a request (any message but live-stream data) now.
  enum class Admission { handle, refuse, drop };
  struct Sizes {
    std::size_t bytes = 0;
    std::size_t replyBytes = 0;
    std::size_t busyAnswerBytes = 0;
  };
  // The description of a write that failed.
  using WriteFailed = std::function<void(const std::string& error)>;

  explicit PacedSendQueue(Bounds bounds);
  PacedSendQueue(const PacedSendQueue&) = delete;
  PacedSendQueue& operator=(const PacedSendQueue&) = delete;

  // Queues `text` on `link` unless the queue is closed, or it is a push that may fail and the
  // queue holds its bound. `writeFailed` runs when the link could not write it (the text has
  // left the queue by then).
  Outcome send(RelayWebSocketLink& link, std::string text, Kind kind,
               PushPacing pacing = PushPacing::waitedForRoom, WriteFailed writeFailed = {});
  Admission admission() const;
  // Whether the queue holds its bound now (a closed one never does).
  bool isFull() const;
  // True when a push would find room now; else false, and `resume` is kept until there is.
  bool hasRoomOrWait(std::function<void()> resume);
  // The link ended: the waiting producers resume, and nothing more is queued.
  void close();
  bool isClosed() const;
  Sizes sizes() const;

  // A text of `bytes` of that kind is counted in the queue until `release`d, unless `send`
  // would refuse it; `send` does both around the link's write.
  Outcome reserve(std::size_t bytes, Kind kind, PushPacing pacing);
  void release(std::size_t bytes, Kind kind);

 private:
  void resumeAll(std::vector<std::function<void()>> waiters);

  const Bounds bounds_;
  mutable std::mutex lock_;
  bool closed_ = false;
  Sizes sizes_;
  std::vector<std::function<void()>> roomWaiters_;
};

}  // namespace quillane
