#pragma once
// One link's send queue as its producers see it: the bytes handed to the link and not yet
// written to its socket, the replies among them and, of those, the busy answers.
//
// - The queue is measured in time: it holds about what the link drains in `queuedSeconds` at
//   the rate its writes' completions show (counted only while something waited to be
//   written, so an idle link is not taken for a slow one), never less than `minQueuedBytes`
//   and never more than `maxQueuedBytes`. Until the first measure it holds the floor.
// - The room for pushes (the bound less the replies queued) is shared first between the phones
//   that have pushes queued, then between each phone's streams (a stream's phone is read from
//   its key, streamShareKey): a stream's share is that room over the number of phones, over the
//   number of its phone's streams (the asking stream and its phone counted). So a stream that
//   floods the link holds only its own share, a phone with many streams holds no more than a
//   phone with one, and another stream's next push still finds room. The link's outbox writes
//   the pushes in the same fair turns (FairOutbox).
// - Pushes that may fail are refused while their stream holds its share ("no room"); producers
//   that asked for room and found none are resumed, in the order they asked, once their stream
//   is down to half of its share, or when the queue closes. Replies, and pushes made after
//   waiting for room, are queued whatever the queue holds, so nothing already taken on is lost.
// - Replies are counted per phone (those that prove no phone under kNoPhone): while a phone's
//   replies hold their own bound, or all replies together hold the link's, that phone's new
//   requests are refused at once with the busy answer, as long as the busy answers queued hold
//   less than kBusyAnswerRoomBytes, and are dropped unanswered after that. A phone that reads
//   on is not refused for one that does not.
// - Once closed (its link ended) it queues nothing more ("no link") and has room for everyone.
//
//   auto queue = std::make_shared<PacedSendQueue>(PacedSendQueue::Bounds{}, timeSource);
//   if (queue->admission(phone) == PacedSendQueue::Admission::handle) handle(request);
//   queue->send(*link, replyText, {.kind = PacedSendQueue::Kind::reply, .phone = phone});
//   if (!queue->hasRoomOrWait(stream, resume)) return;  // `resume` comes once there is room
//   queue->close();                              // the link ended
//
// Thread-safe. Its lock is never held while calling a link, a `resume` or an `onWriteFailed`;
// the completion of each write holds the queue, so it may outlive its owner.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services/live_stream_push_path.h"
#include "core/time/time_source.h"

namespace quillane {

class RelayWebSocketLink;

class PacedSendQueue : public std::enable_shared_from_this<PacedSendQueue> {
 public:
  // What the busy answers queued may hold before refused requests go unanswered.
  static constexpr std::size_t kBusyAnswerRoomBytes = 64 * 1024;
  // The shortest stretch of busy writing that makes one measure of the link's rate (or less,
  // once it wrote the floor's bytes); the first rate waits for this much writing in all.
  static constexpr double kRateSampleSeconds = 0.1;

  struct Bounds {
    // The ceiling: at this many queued bytes pushes that may fail are refused and producers
    // wait for room, however fast the link drains.
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    // At this many bytes of queued replies (all phones together) new requests are refused.
    std::size_t maxQueuedReplyBytes = 4 * 1024 * 1024;
    // At this many bytes of one phone's queued replies that phone's requests are refused.
    std::size_t maxQueuedReplyBytesPerPhone = 1024 * 1024;
    // The floor: the queue holds at least this much however slow the link.
    std::size_t minQueuedBytes = 64 * 1024;
    // What the queue holds, in seconds of sending at the link's measured rate.
    double queuedSeconds = 1;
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
  // One text for `send`.
  struct Text {
    Kind kind = Kind::reply;
    PushPacing pacing = PushPacing::waitedForRoom;
    // The phone a reply or busy answer goes to ("" when not known); counted under it, unless
    // it does not prove that phone.
    std::string phone;
    // The live stream a push belongs to (see liveStreamKey); its share is counted under it.
    std::string stream;
    // The frame sequence the phone will acknowledge a push by, if any (see LivePush).
    std::optional<std::uint64_t> acknowledgedAs;
    // False for a reply that any sender could have drawn in the phone's name (a refusal):
    // counted under no phone, so no one fills a phone's bound in its name.
    bool provesPhone = true;
  };
  // Where what proves no phone is counted: admission(kNoPhone) tells whether it has room.
  static inline const std::string kNoPhone;
  // The description of a write that failed.
  using WriteFailed = std::function<void(const std::string& error)>;

  // `time` measures the writes; the system's when null.
  explicit PacedSendQueue(Bounds bounds, std::shared_ptr<TimeSource> time = nullptr);
  PacedSendQueue(const PacedSendQueue&) = delete;
  PacedSendQueue& operator=(const PacedSendQueue&) = delete;

  // Queues `text` on `link` unless the queue is closed, or it is a push that may fail and its
  // stream holds its share. Replies and busy answers go ahead of the pushes the link holds.
  // `writeFailed` runs when the link could not write it (the text has left the queue by then).
  Outcome send(RelayWebSocketLink& link, std::string text, const Text& what,
               WriteFailed writeFailed = {});
  // What to do with a request of `phone` now.
  Admission admission(const std::string& phone = {}) const;
  // Whether a push of `stream` would be refused now: the stream holds its share (a closed
  // queue has room for everyone).
  bool isFull(const std::string& stream = {}) const;
  // True when a push of `stream` would find room now; else false, and `resume` is kept until
  // there is.
  bool hasRoomOrWait(const std::string& stream, std::function<void()> resume);
  bool hasRoomOrWait(std::function<void()> resume) { return hasRoomOrWait({}, std::move(resume)); }
  // How many producers wait for room now. Once waiting, a producer resumes when its stream has
  // drained to half its share.
  std::size_t waitingForRoom() const;
  // What a stream may hold now before its pushes that may fail are refused.
  std::size_t shareBytes(const std::string& stream) const;
  // The pushes of `stream` queued now.
  std::size_t streamBytes(const std::string& stream) const;
  // The link ended: the waiting producers resume, and nothing more is queued.
  void close();
  bool isClosed() const;
  Sizes sizes() const;
  // The bound now: the link's measured rate times `queuedSeconds`, within the floor and the
  // ceiling.
  std::size_t boundBytes() const;
  // The link's measured rate in bytes per second; none before the first measure.
  std::optional<double> drainRate() const;
  // How long what the queue holds now takes to leave at the measured rate (at the floor's rate
  // before the first measure).
  double drainSeconds() const;

  // A text of `bytes` is counted in the queue until `release`d, unless `send` would refuse it;
  // `send` does both around the link's write. `written` says whether the link wrote it (only
  // written texts measure the rate).
  Outcome reserve(std::size_t bytes, const Text& what);
  void release(std::size_t bytes, const Text& what, bool written = true);

 private:
  struct Waiter {
    std::string stream;
    std::function<void()> resume;
  };
  std::size_t boundLocked() const;
  std::size_t shareLocked(const std::string& stream) const;
  std::size_t streamBytesLocked(const std::string& stream) const;
  bool hasRoomLocked(const std::string& stream) const;
  static const std::string& countedUnder(const Text& what) {
    return what.provesPhone ? what.phone : kNoPhone;
  }
  static void resumeAll(std::vector<Waiter> waiters);

  const Bounds bounds_;
  const std::shared_ptr<TimeSource> time_;
  mutable std::mutex lock_;
  bool closed_ = false;
  Sizes sizes_;
  std::map<std::string, std::size_t> replyBytesByPhone_;
  // The streams with pushes queued, and how many bytes each.
  std::map<std::string, std::size_t> pushBytesByStream_;
  std::vector<Waiter> roomWaiters_;
  // Since when the link has had something to write without a pause (none while empty).
  std::optional<TimeSource::SteadyTime> busySince_;
  // What was written in busy time since the last measure, and how long that took.
  std::size_t sampleBytes_ = 0;
  double sampleSeconds_ = 0;
  // All measures so far, older ones weighing less (see kRateMemorySeconds).
  double weightedBytes_ = 0;
  double weightedSeconds_ = 0;
  std::optional<double> rate_;
};

}  // namespace quillane
