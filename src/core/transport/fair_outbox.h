#pragma once
// The order in which a link writes what waits for it: replies first, and the live streams'
// messages shared fairly, first between the phones they go to and then between each phone's
// streams (deficit round robin by bytes at both levels), each stream's own messages in the order
// they came. A phone with more streams takes no more of the link than a phone with one: the
// phones that want more each get about a quantum of bytes per round, whatever the size of their
// messages, and each phone's turns go to its streams in their own turns. A phone or stream that
// wants less than its share gets all it wants at once (it joins the round when it has
// something). A stream's phone is read from its name (phoneOfShare); names not formed by
// streamShareKey all belong to one phone. A phone whose data may not leave now (the caller
// says so: its path holds enough) is passed over and loses its turn, and the others go on.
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

  // Whether the live-stream data of a phone may leave now (see `pop`); every phone's may when
  // none is given.
  using PhoneMayLeave = std::function<bool(std::string_view phone)>;

  // Whether `pop` has a message to give: a reply, or live-stream data of a phone that may
  // leave now.
  bool canPop(const PhoneMayLeave& mayLeave = {}) {
    return !replies_.empty() || candidate(mayLeave).has_value();
  }

  // The next message to write: a reply, else the next live-stream message in fair turns among
  // the phones that may leave now (a phone held back loses its turn and its credit). A reply
  // never waits for a phone held back: the old message it may not overtake leaves first
  // whatever holds its phone. Not to be called unless `canPop`.
  Item pop(const PhoneMayLeave& mayLeave = {}) {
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
    const Candidate next = *candidate(mayLeave);
    if (next.inTurn) {
      const std::size_t bytes = next.stream->second.waiting.front().bytes;
      next.phone->second.turn.deficit -= bytes;
      next.stream->second.turn.deficit -= bytes;
    }
    return takeHead(next.phone, next.stream);
  }

  // The bytes of the live-stream message `pop` would take next; none when it would take a reply
  // (or a message that a waiting reply may not overtake, which must leave first), or has
  // nothing to give.
  std::optional<std::size_t> nextStreamBytes(const PhoneMayLeave& mayLeave = {}) {
    if (!replies_.empty()) return std::nullopt;
    const auto next = candidate(mayLeave);
    if (!next) return std::nullopt;
    return next->stream->second.waiting.front().bytes;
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
    const auto [phone, stream] = locate(serial);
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

  // The live-stream message to take next while no reply waits: its phone and stream, and
  // whether it takes its turn (charged to both turns) or leaves first because a message in
  // turn may not overtake it. None when no phone with something waiting may leave.
  struct Candidate {
    PhoneAt phone;
    StreamAt stream;
    bool inTurn = true;
  };
  std::optional<Candidate> candidate(const PhoneMayLeave& mayLeave) {
    if (streamSerials_.empty()) return std::nullopt;
    const auto leaves = [&](const std::string& phone) { return !mayLeave || mayLeave(phone); };
    if (std::none_of(ring_.begin(), ring_.end(), leaves)) return std::nullopt;
    const std::uint64_t oldest = oldestSerial();
    for (;;) {
      const auto phone = phones_.find(ring_.front());
      Phone& ofPhone = phone->second;
      if (!leaves(phone->first)) {
        // Held back: it loses its turn and its credit, as a phone with nothing waiting does.
        ofPhone.turn = Turn{};
        ring_.push_back(std::move(ring_.front()));
        ring_.pop_front();
        continue;
      }
      StreamAt stream;
      do {
        stream = ofPhone.streams.find(ofPhone.ring.front());
      } while (!fitsTurn(stream->second.turn, stream->second.waiting.front().bytes, ofPhone.ring));
      if (!mayOvertake(stream->second.waiting.front().serial, oldest)) {
        // The oldest waiting message leaves first, once its own phone may.
        const auto [oldestPhone, oldestStream] = locate(oldest);
        if (!leaves(oldestPhone->first)) return std::nullopt;
        return Candidate{oldestPhone, oldestStream, false};
      }
      if (fitsTurn(ofPhone.turn, stream->second.waiting.front().bytes, ring_)) {
        return Candidate{phone, stream, true};
      }
    }
  }

  // The phone and stream whose head is the live-stream message of `serial`.
  std::pair<PhoneAt, StreamAt> locate(std::uint64_t serial) {
    for (auto phone = phones_.begin(); phone != phones_.end(); ++phone) {
      auto& streams = phone->second.streams;
      for (auto at = streams.begin(); at != streams.end(); ++at) {
        if (!at->second.waiting.empty() && at->second.waiting.front().serial == serial) {
          return {phone, at};
        }
      }
    }
    // Unreachable while the serial is the oldest waiting one.
    const auto phone = phones_.begin();
    return {phone, phone->second.streams.begin()};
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
