#pragma once
// The order in which a link writes what waits for it: replies first, and the live streams'
// messages shared fairly between the streams (deficit round robin by bytes), each stream's own
// messages in the order they came. A stream that wants less than its share gets all it wants at
// once (it joins the round when it has something); streams that want more each get about a
// quantum of bytes per round, whatever the size of their messages.
//
// One limit keeps the phone's replay window (the envelopes of one session are numbered and a
// phone takes one at most a window behind the newest it saw) able to take what was reordered:
// no message leaves while one queued more than `maxOvertaken` messages before it still waits;
// that oldest one leaves first instead. So a reply goes ahead of at most `maxOvertaken` stream
// messages, and a message waiting for its stream's turn is never left further behind than that,
// however many of the messages queued after it are its own stream's, still waiting behind it.
//
//   FairOutbox<Message> outbox(128);
//   outbox.pushStream("sess-1|terminal|main", text.size(), std::move(message));
//   outbox.pushReply(std::move(reply));
//   while (!outbox.empty()) write(outbox.pop());
//
// Not thread-safe: the link's strand owns it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillane {

template <class Item>
class FairOutbox {
 public:
  // What one stream may send per round before the next stream's turn.
  static constexpr std::size_t kDefaultQuantumBytes = 16 * 1024;

  explicit FairOutbox(std::size_t maxOvertaken, std::size_t quantumBytes = kDefaultQuantumBytes)
      : maxOvertaken_(maxOvertaken), quantum_(quantumBytes == 0 ? 1 : quantumBytes) {}

  void pushReply(Item item) { replies_.push_back({next_++, 0, std::move(item)}); }

  // `bytes` is what the message costs its stream's share.
  void pushStream(const std::string& stream, std::size_t bytes, Item item) {
    Stream& entry = streams_[stream];
    if (entry.waiting.empty()) ring_.push_back(stream);
    const std::uint64_t serial = next_++;
    entry.waiting.push_back({serial, bytes, std::move(item)});
    streamSerials_.insert(serial);
  }

  bool empty() const { return replies_.empty() && streamSerials_.empty(); }
  std::size_t size() const { return replies_.size() + streamSerials_.size(); }

  // The next message to write. Not to be called when empty.
  Item pop() {
    const std::uint64_t oldest = oldestSerial();
    if (!replies_.empty()) {
      // A reply waits until no more than maxOvertaken messages queued before it still wait.
      if (mayOvertake(replies_.front().serial, oldest)) {
        Item item = std::move(replies_.front().item);
        replies_.pop_front();
        return item;
      }
      return takeBySerial(oldest);
    }
    auto turn = streamInTurn();
    Entry& head = turn->second.waiting.front();
    if (!mayOvertake(head.serial, oldest)) return takeBySerial(oldest);
    turn->second.deficit -= head.bytes;
    return takeHead(turn);
  }

  // The bytes of the live-stream message `pop` would take next; none when it would take a reply
  // (or a message that a waiting reply may not overtake, which must leave first).
  std::optional<std::size_t> nextStreamBytes() {
    const std::uint64_t oldest = oldestSerial();
    if (!replies_.empty()) return std::nullopt;
    auto turn = streamInTurn();
    const Entry& head = turn->second.waiting.front();
    if (mayOvertake(head.serial, oldest)) return head.bytes;
    for (const auto& [name, stream] : streams_) {
      if (stream.waiting.front().serial == oldest) return stream.waiting.front().bytes;
    }
    return head.bytes;
  }

  // Everything still waiting, replies first, then each stream's in order; the outbox is empty
  // after.
  std::vector<Item> takeAll() {
    std::vector<Item> all;
    for (auto& entry : replies_) all.push_back(std::move(entry.item));
    for (auto& [name, stream] : streams_) {
      for (auto& entry : stream.waiting) all.push_back(std::move(entry.item));
    }
    replies_.clear();
    streams_.clear();
    ring_.clear();
    streamSerials_.clear();
    return all;
  }

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::size_t bytes = 0;
    Item item;
  };
  struct Stream {
    std::deque<Entry> waiting;
    // Bytes the stream may still send in its current turn.
    std::size_t deficit = 0;
    bool inTurn = false;
  };

  std::uint64_t oldestSerial() const {
    std::uint64_t oldest = UINT64_MAX;
    if (!replies_.empty()) oldest = replies_.front().serial;
    if (!streamSerials_.empty()) oldest = std::min(oldest, *streamSerials_.begin());
    return oldest;
  }

  // Whether the message of `serial` may leave while the one of `oldest` still waits: the phone
  // takes an envelope at most a window behind the newest it saw, so nothing leaves that was
  // queued more than maxOvertaken after the oldest waiting one, whatever became of the ones
  // between (they may wait behind it in their own stream, and each still counts).
  bool mayOvertake(std::uint64_t serial, std::uint64_t oldest) const {
    return serial - oldest <= maxOvertaken_;
  }

  // Takes the message of that serial: a reply or the head of its stream (every waiting message
  // older than all others of its lane is one of these).
  Item takeBySerial(std::uint64_t serial) {
    if (!replies_.empty() && replies_.front().serial == serial) {
      Item item = std::move(replies_.front().item);
      replies_.pop_front();
      return item;
    }
    for (auto at = streams_.begin(); at != streams_.end(); ++at) {
      auto& waiting = at->second.waiting;
      if (waiting.empty() || waiting.front().serial != serial) continue;
      return takeHead(at);
    }
    // Unreachable while the serial is the oldest of its lane.
    return takeHead(streamInTurn());
  }

  // Deficit round robin: the stream whose turn it is sends while its head fits what its turn
  // has left; then the next stream's turn begins with a quantum more. Returns the stream whose
  // head fits; the caller charges its turn for the head when it takes it.
  typename std::map<std::string, Stream>::iterator streamInTurn() {
    for (;;) {
      auto at = streams_.find(ring_.front());
      Stream& stream = at->second;
      if (!stream.inTurn) {
        stream.inTurn = true;
        stream.deficit += quantum_;
      }
      if (stream.waiting.front().bytes <= stream.deficit) return at;
      stream.inTurn = false;
      ring_.push_back(ring_.front());
      ring_.pop_front();
    }
  }

  Item takeHead(typename std::map<std::string, Stream>::iterator at) {
    Stream& stream = at->second;
    Item item = std::move(stream.waiting.front().item);
    streamSerials_.erase(stream.waiting.front().serial);
    stream.waiting.pop_front();
    if (stream.waiting.empty()) {
      // A stream that has nothing left leaves the round and keeps no credit.
      ring_.erase(std::find(ring_.begin(), ring_.end(), at->first));
      streams_.erase(at);
    }
    return item;
  }

  const std::size_t maxOvertaken_;
  const std::size_t quantum_;
  std::uint64_t next_ = 0;
  std::deque<Entry> replies_;
  std::map<std::string, Stream> streams_;
  // The streams with something waiting, in the order of their turns; the front's turn is now.
  std::deque<std::string> ring_;
  // The serials of every waiting stream message.
  std::set<std::uint64_t> streamSerials_;
};

}  // namespace quillane
