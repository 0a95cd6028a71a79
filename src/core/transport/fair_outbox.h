#pragma once
// The order in which a link writes what waits for it: replies first, and the live streams'
// messages shared fairly, first between the phones they go to and then between each phone's
// streams (deficit round robin by bytes at both levels), each stream's own messages in the order
// they came. A phone with more streams takes no more of the link than a phone with one: the
// phones that want more each get about a quantum of bytes per round, whatever the size of their
// messages, and each phone's turns go to its streams in their own turns. A phone or stream that
// wants less than its share gets all it wants at once (it joins the round when it has
// something). A stream's phone is read from its name (phoneOfShare); names not formed by
// streamShareKey all belong to one phone.
//
// One limit keeps the phone's replay window (the envelopes of one session are numbered and a
// phone takes one at most a window behind the newest it saw) able to take what was reordered:
// no message leaves while one queued more than `maxOvertaken` messages before it still waits;
// that oldest one leaves first instead. So a reply goes ahead of at most `maxOvertaken` stream
// messages, and a message waiting for its stream's turn is never left further behind than that,
// however many of the messages queued after it are its own stream's, still waiting behind it.
//
//   FairOutbox<Message> outbox(128);
//   outbox.pushStream(streamShareKey(phone, "sess-1|terminal|main"), text.size(), message);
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

#include "core/transport/stream_share_key.h"

namespace quillane {

template <class Item>
class FairOutbox {
 public:
  // What one phone, and one stream of a phone, may send per round before the next one's turn.
  static constexpr std::size_t kDefaultQuantumBytes = 16 * 1024;

  explicit FairOutbox(std::size_t maxOvertaken, std::size_t quantumBytes = kDefaultQuantumBytes)
      : maxOvertaken_(maxOvertaken), quantum_(quantumBytes == 0 ? 1 : quantumBytes) {}

  void pushReply(Item item) { replies_.push_back({next_++, 0, std::move(item)}); }

  // `bytes` is what the message costs its stream's and its phone's shares.
  void pushStream(const std::string& stream, std::size_t bytes, Item item) {
    const std::string phoneName(phoneOfShare(stream));
    Phone& phone = phones_[phoneName];
    if (phone.ring.empty()) ring_.push_back(phoneName);
    Stream& entry = phone.streams[stream];
    if (entry.waiting.empty()) phone.ring.push_back(stream);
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
    const auto [phone, stream] = inTurn();
    Entry& head = stream->second.waiting.front();
    if (!mayOvertake(head.serial, oldest)) return takeBySerial(oldest);
    phone->second.turn.deficit -= head.bytes;
    stream->second.turn.deficit -= head.bytes;
    return takeHead(phone, stream);
  }

  // The bytes of the live-stream message `pop` would take next; none when it would take a reply
  // (or a message that a waiting reply may not overtake, which must leave first).
  std::optional<std::size_t> nextStreamBytes() {
    const std::uint64_t oldest = oldestSerial();
    if (!replies_.empty()) return std::nullopt;
    const auto [phone, stream] = inTurn();
    const Entry& head = stream->second.waiting.front();
    if (mayOvertake(head.serial, oldest)) return head.bytes;
    for (const auto& [phoneName, ofPhone] : phones_) {
      for (const auto& [name, waiting] : ofPhone.streams) {
        if (waiting.waiting.front().serial == oldest) return waiting.waiting.front().bytes;
      }
    }
    return head.bytes;
  }

  // Everything still waiting, replies first, then each stream's in order; the outbox is empty
  // after.
  std::vector<Item> takeAll() {
    std::vector<Item> all;
    for (auto& entry : replies_) all.push_back(std::move(entry.item));
    for (auto& [phoneName, phone] : phones_) {
      for (auto& [name, stream] : phone.streams) {
        for (auto& entry : stream.waiting) all.push_back(std::move(entry.item));
      }
    }
    replies_.clear();
    phones_.clear();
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
  // A phone's or a stream's place in its round.
  struct Turn {
    // Bytes it may still send in its current turn.
    std::size_t deficit = 0;
    bool now = false;
  };
  struct Stream {
    std::deque<Entry> waiting;
    Turn turn;
  };
  struct Phone {
    std::map<std::string, Stream> streams;
    // Its streams with something waiting, in the order of their turns; the front's turn is now.
    std::deque<std::string> ring;
    Turn turn;
  };
  using PhoneAt = typename std::map<std::string, Phone>::iterator;
  using StreamAt = typename std::map<std::string, Stream>::iterator;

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
    for (auto phone = phones_.begin(); phone != phones_.end(); ++phone) {
      auto& streams = phone->second.streams;
      for (auto at = streams.begin(); at != streams.end(); ++at) {
        auto& waiting = at->second.waiting;
        if (waiting.empty() || waiting.front().serial != serial) continue;
        return takeHead(phone, at);
      }
    }
    // Unreachable while the serial is the oldest of its lane.
    const auto [phone, stream] = inTurn();
    return takeHead(phone, stream);
  }

  // One step of deficit round robin over `ring`: the front whose turn begins gets a quantum
  // more; true while its turn has room for `bytes`, else its turn ends and the next one's is due.
  bool fitsTurn(Turn& turn, std::size_t bytes, std::deque<std::string>& ring) {
    if (!turn.now) {
      turn.now = true;
      turn.deficit += quantum_;
    }
    if (bytes <= turn.deficit) return true;
    turn.now = false;
    ring.push_back(std::move(ring.front()));
    ring.pop_front();
    return false;
  }

  // The phone whose turn it is, and its stream whose turn it is, the stream's head fitting what
  // both turns have left; the caller charges both turns for the head when it takes it. A phone
  // whose turn has no room for the head of its stream in turn passes to the next phone, and that
  // stream keeps its turn for the phone's next one.
  std::pair<PhoneAt, StreamAt> inTurn() {
    for (;;) {
      const auto phone = phones_.find(ring_.front());
      Phone& ofPhone = phone->second;
      StreamAt stream;
      do {
        stream = ofPhone.streams.find(ofPhone.ring.front());
      } while (!fitsTurn(stream->second.turn, stream->second.waiting.front().bytes, ofPhone.ring));
      if (fitsTurn(ofPhone.turn, stream->second.waiting.front().bytes, ring_)) {
        return {phone, stream};
      }
    }
  }

  Item takeHead(PhoneAt phone, StreamAt at) {
    Stream& stream = at->second;
    Item item = std::move(stream.waiting.front().item);
    streamSerials_.erase(stream.waiting.front().serial);
    stream.waiting.pop_front();
    if (stream.waiting.empty()) {
      // A stream that has nothing left leaves its phone's round and keeps no credit; so does a
      // phone none of whose streams has anything left.
      Phone& owner = phone->second;
      owner.ring.erase(std::find(owner.ring.begin(), owner.ring.end(), at->first));
      owner.streams.erase(at);
      if (owner.streams.empty()) {
        ring_.erase(std::find(ring_.begin(), ring_.end(), phone->first));
        phones_.erase(phone);
      }
    }
    return item;
  }

  const std::size_t maxOvertaken_;
  const std::size_t quantum_;
  std::uint64_t next_ = 0;
  std::deque<Entry> replies_;
  std::map<std::string, Phone> phones_;
  // The phones with something waiting, in the order of their turns; the front's turn is now.
  std::deque<std::string> ring_;
  // The serials of every waiting stream message.
  std::set<std::uint64_t> streamSerials_;
};

}  // namespace quillane
