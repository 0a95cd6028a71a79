// The order a link writes in: replies first, the live streams in fair turns by bytes, each
// stream's own messages in order, and no message overtaken by more than the limit.
#include "core/transport/fair_outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillane {
namespace {

// Plays `steps` on an outbox and returns the names in the order they left, separated by blanks.
// A step is "STREAM.name.bytes" (a live-stream message), "R.name" (a reply) or "-" (one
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
      outbox.pushStream(lane, std::stoul(rest.substr(second + 1)), rest.substr(0, second));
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
        outbox.pushStream(step.substr(0, 1), std::stoul(step.substr(2)), queued++);
      }
    }
    while (!outbox.empty()) leave();
    EXPECT_TRUE(waiting.empty());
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

}  // namespace
}  // namespace quillane
