// The order a link writes in: replies first, the phones and then each phone's live streams in
// fair turns by bytes, each stream's own messages in order, and no message overtaken by more
// than the limit.
#include "core/transport/fair_outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillane {
namespace {

// A lane of the plays below: "A" is the stream A of no phone, "P:A" the stream A of phone P.
std::string keyOf(const std::string& lane) {
  const auto colon = lane.find(':');
  if (colon == std::string::npos) return lane;
  return streamShareKey(lane.substr(0, colon), lane.substr(colon + 1));
}

// Plays `steps` on an outbox and returns the names in the order they left, separated by blanks.
// A step is "LANE.name.bytes" (a live-stream message, see keyOf), "R.name" (a reply) or "-" (one
// message leaves); whatever still waits leaves at the end.
std::string play(std::size_t maxOvertaken, std::size_t quantum, const std::string& steps) {
  FairOutbox<std::string> outbox(maxOvertaken, quantum);
  std::string left;
  auto leave = [&] { left += (left.empty() ? "" : " ") + outbox.pop(); };
  std::istringstream words(steps);
  for (std::string step; words >> step;) {
    if (step == "-") {
      leave();
      continue;
    }
    const auto dot = step.find('.');
    const std::string lane = step.substr(0, dot);
    const std::string rest = step.substr(dot + 1);
    if (lane == "R") {
      outbox.pushReply(rest);
    } else {
      const auto second = rest.find('.');
      outbox.pushStream(keyOf(lane), std::stoul(rest.substr(second + 1)), rest.substr(0, second));
    }
  }
  while (!outbox.empty()) leave();
  return left;
}

TEST(FairOutboxTest, StreamsShareTheLinkInTurnsAndRepliesGoFirst) {
  struct Case {
    const char* name;
    std::size_t maxOvertaken;
    std::size_t quantum;
    const char* steps;
    const char* expected;
  };
  const Case cases[] = {
      {"two streams that both want more take a quantum each in turn", 128, 100,
       "A.a1.100 A.a2.100 A.a3.100 B.b1.100 B.b2.100", "a1 b1 a2 b2 a3"},
      {"turns are counted in bytes, not messages", 128, 100,
       "A.a1.50 A.a2.50 A.a3.50 A.a4.50 B.b1.100 B.b2.100", "a1 a2 b1 a3 a4 b2"},
      {"a message larger than the quantum waits until its stream saved up for it", 128, 100,
       "A.a1.250 B.b1.100 B.b2.100 B.b3.100", "b1 b2 a1 b3"},
      {"a stream that wants little waits one turn of the busy stream at most", 128, 100,
       "A.a1.100 A.a2.100 A.a3.100 A.a4.100 - B.b1.10", "a1 b1 a2 a3 a4"},
      {"a stream that emptied keeps no credit", 128, 100,
       "A.a1.10 - A.a2.100 A.a3.90 B.b1.100 B.b2.100", "a1 a2 b1 a3 b2"},
      {"replies go ahead of every stream, in their order", 128, 100,
       "A.a1.100 B.b1.100 R.r1 A.a2.100 R.r2", "r1 r2 a1 b1 a2"},
      {"a reply overtakes at most the limit of stream messages, the oldest leave first", 2, 100,
       "A.a1.100 B.b1.100 A.a2.100 A.a3.100 R.r1", "a1 b1 r1 a2 a3"},
      {"no message is overtaken by more than the limit", 1, 100,
       "A.a1.300 B.b1.100 B.b2.100 B.b3.100", "b1 a1 b2 b3"},
      {"within the limit the big message waits its turns", 128, 100,
       "A.a1.300 B.b1.100 B.b2.100 B.b3.100", "b1 b2 a1 b3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.maxOvertaken, c.quantum, c.steps), c.expected);
  }
}

// The phone takes an envelope at most a window behind the newest it saw: however the streams
// are made up, nothing leaves more than the limit of messages after the oldest still waiting,
// counting the ones queued between that wait behind it in its own stream.
TEST(FairOutboxTest, NothingLeavesFurtherAheadOfTheOldestWaitingThanTheLimit) {
  struct Case {
    const char* name;
    const char* steps;
  };
  const Case cases[] = {
      {"a big head with its own stream's messages behind it, and a stream of small ones",
       "A.300 A.100 A.100 A.100 A.100 A.100 B.10 B.10 B.10 B.10 B.10 B.10"},
      {"the same while it drains",
       "A.300 A.100 A.100 A.100 A.100 - B.10 B.10 - A.100 B.10 "
       "B.10 B.10 - C.10 C.10 A.100 B.10 C.10"},
      {"replies behind many messages of one stream", "A.100 A.100 A.100 A.100 A.100 A.100 R R"},
      {"a phone's big head behind its other streams, and another phone of small ones",
       "P:A.300 P:B.100 P:B.100 P:C.100 P:C.100 P:B.100 Q:D.10 Q:D.10 Q:D.10 Q:D.10 Q:D.10"},
      {"phones come and go while it drains",
       "P:A.300 P:B.100 - Q:C.10 Q:C.10 - P:A.100 R Q:D.200 - - P:B.10 Q:C.10 R P:A.10"},
  };
  constexpr std::size_t kLimit = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairOutbox<std::size_t> outbox(kLimit, 100);
    std::set<std::size_t> waiting;
    std::size_t queued = 0;
    auto leave = [&] {
      const std::size_t serial = outbox.pop();
      EXPECT_LE(serial - *waiting.begin(), kLimit) << "message " << serial;
      waiting.erase(serial);
    };
    std::istringstream words(c.steps);
    for (std::string step; words >> step;) {
      if (step == "-") {
        leave();
      } else if (step == "R") {
        waiting.insert(queued);
        outbox.pushReply(queued++);
      } else {
        waiting.insert(queued);
        const auto dot = step.find('.');
        outbox.pushStream(keyOf(step.substr(0, dot)), std::stoul(step.substr(dot + 1)), queued++);
      }
    }
    while (!outbox.empty()) leave();
    EXPECT_TRUE(waiting.empty());
  }
}

// The link is shared between the phones first: a phone with more streams takes no more of it,
// and each phone's part goes to its streams in their turns as if it had the link alone.
TEST(FairOutboxTest, PhonesShareTheLinkInTurnsAndEachPhonesStreamsShareItsPart) {
  struct Case {
    const char* name;
    const char* steps;
    const char* expected;
  };
  const Case cases[] = {
      {"a phone with two busy streams takes no more than a phone with one",
       "P:A.a1.100 P:A.a2.100 P:B.b1.100 P:B.b2.100 Q:C.c1.100 Q:C.c2.100 Q:C.c3.100",
       "a1 c1 b1 c2 a2 c3 b2"},
      {"a phone's turn is counted in bytes over all its streams",
       "P:A.a1.50 P:B.b1.50 P:A.a2.50 P:B.b2.50 Q:C.c1.100 Q:C.c2.100", "a1 a2 c1 b1 b2 c2"},
      {"a phone that wants little waits one turn of the busy phone at most",
       "P:A.a1.100 P:B.b1.100 P:A.a2.100 P:B.b2.100 - Q:C.c1.10", "a1 c1 b1 a2 b2"},
      {"a stream that wants little waits one turn of its phone's busy stream and of the other",
       "P:A.a1.100 P:A.a2.100 P:A.a3.100 Q:C.c1.100 Q:C.c2.100 Q:C.c3.100 - Q:D.d1.10",
       "a1 c1 a2 d1 a3 c2 c3"},
      {"a message larger than the quantum waits until its phone saved up for it",
       "P:A.a1.250 Q:C.c1.100 Q:C.c2.100 Q:C.c3.100", "c1 c2 a1 c3"},
      {"replies still go ahead of every phone", "P:A.a1.100 Q:C.c1.100 R.r1 P:B.b1.100 R.r2",
       "r1 r2 a1 c1 b1"},
      {"streams of no phone share one part", "A.a1.100 B.b1.100 A.a2.100 Q:C.c1.100 Q:C.c2.100",
       "a1 c1 b1 c2 a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(128, 100, c.steps), c.expected);
  }
}

TEST(FairOutboxTest, TakingAllEmptiesItAndItStartsAfresh) {
  FairOutbox<std::string> outbox(128, 100);
  outbox.pushStream("A", 100, "a1");
  outbox.pushStream("A", 100, "a2");
  outbox.pushReply("r1");
  outbox.pushStream("B", 100, "b1");
  EXPECT_EQ(outbox.size(), 4u);
  EXPECT_EQ(outbox.pop(), "r1");
  auto all = outbox.takeAll();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_TRUE(outbox.empty());
  outbox.pushStream("B", 100, "b2");
  outbox.pushStream("A", 100, "a3");
  EXPECT_EQ(outbox.pop(), "b2");
  EXPECT_EQ(outbox.pop(), "a3");
}

// A phone whose path holds enough is passed over: the other phones go on in their turns,
// replies never wait for it, and once it may send again its messages leave in their order. A
// message a reply may not overtake leaves first only once its own phone may send.
TEST(FairOutboxTest, APhoneHeldBackIsPassedOverAndRepliesNeverWaitForIt) {
  FairOutbox<std::string> outbox(3, 100);
  std::set<std::string> held{"P"};
  const auto mayLeave = [&](std::string_view phone) { return !held.contains(std::string(phone)); };
  outbox.pushStream(keyOf("P:A"), 100, "p1");
  outbox.pushStream(keyOf("Q:A"), 100, "q1");
  outbox.pushStream(keyOf("Q:A"), 100, "q2");
  outbox.pushReply("r1");
  ASSERT_TRUE(outbox.canPop(mayLeave));
  EXPECT_EQ(outbox.pop(mayLeave), "r1");
  EXPECT_EQ(outbox.nextStreamBytes(mayLeave), 100u);
  EXPECT_EQ(outbox.pop(mayLeave), "q1");
  EXPECT_EQ(outbox.pop(mayLeave), "q2");
  EXPECT_FALSE(outbox.canPop(mayLeave));
  EXPECT_EQ(outbox.nextStreamBytes(mayLeave), std::nullopt);
  // q3 was queued more than the limit after p1, which still waits: it waits for p1, and p1 for
  // its phone.
  outbox.pushStream(keyOf("Q:A"), 100, "q3");
  outbox.pushStream(keyOf("Q:A"), 100, "q4");
  outbox.pushStream(keyOf("Q:A"), 100, "q5");
  EXPECT_FALSE(outbox.canPop(mayLeave));
  // A reply queued now may not overtake p1 either: p1 leaves ahead of it, held or not.
  outbox.pushReply("r2");
  ASSERT_TRUE(outbox.canPop(mayLeave));
  EXPECT_EQ(outbox.pop(mayLeave), "p1");
  EXPECT_EQ(outbox.pop(mayLeave), "r2");
  held.clear();
  std::string left;
  while (outbox.canPop(mayLeave)) left += outbox.pop(mayLeave) + " ";
  EXPECT_EQ(left, "q3 q4 q5 ");
}

}  // namespace
}  // namespace quillane
