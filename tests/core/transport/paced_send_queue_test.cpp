// The send queue's rules: which texts it takes at its bound, what requests get while replies
// pile up, and when the producers waiting for room resume.
#include "core/transport/paced_send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillane {
namespace {

using Kind = PacedSendQueue::Kind;
using Outcome = PacedSendQueue::Outcome;
using Admission = PacedSendQueue::Admission;

constexpr PacedSendQueue::Bounds kBounds{.maxQueuedBytes = 100, .maxQueuedReplyBytes = 100};

TEST(PacedSendQueueTest, AtItsBoundOnlyPushesThatMayFailAreRefusedAndAClosedQueueTakesNothing) {
  struct Case {
    const char* name;
    std::size_t queuedBefore;
    bool closed;
    Kind kind;
    PushPacing pacing;
    Outcome expected;
  };
  const Case cases[] = {
      {"push below the bound", 99, false, Kind::push, PushPacing::failWhenFull, Outcome::queued},
      {"push at the bound", 100, false, Kind::push, PushPacing::failWhenFull, Outcome::noRoom},
      {"push that waited for room", 100, false, Kind::push, PushPacing::waitedForRoom,
       Outcome::queued},
      {"reply at the bound", 150, false, Kind::reply, PushPacing::failWhenFull, Outcome::queued},
      {"busy answer at the bound", 150, false, Kind::busyAnswer, PushPacing::failWhenFull,
       Outcome::queued},
      {"push after the link ended", 0, true, Kind::push, PushPacing::waitedForRoom,
       Outcome::noLink},
      {"reply after the link ended", 0, true, Kind::reply, PushPacing::waitedForRoom,
       Outcome::noLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSendQueue queue(kBounds);
    ASSERT_EQ(queue.reserve(c.queuedBefore, Kind::push, PushPacing::waitedForRoom),
              Outcome::queued);
    if (c.closed) queue.close();
    EXPECT_EQ(queue.reserve(10, c.kind, c.pacing), c.expected);
    const std::size_t taken = c.expected == Outcome::queued ? 10 : 0;
    EXPECT_EQ(queue.sizes().bytes, c.queuedBefore + taken);
    EXPECT_EQ(queue.sizes().replyBytes, c.kind == Kind::push ? 0 : taken);
    EXPECT_EQ(queue.sizes().busyAnswerBytes, c.kind == Kind::busyAnswer ? taken : 0);
  }
}

TEST(PacedSendQueueTest, PastTheRepliesBoundRequestsAreRefusedWhileBusyAnswersHaveRoomThenDropped) {
  struct Case {
    const char* name;
    std::size_t replyBytes;
    std::size_t busyAnswerBytes;
    std::size_t pushBytes;
    Admission expected;
  };
  const std::size_t room = PacedSendQueue::kBusyAnswerRoomBytes;
  const Case cases[] = {
      {"nothing queued", 0, 0, 0, Admission::handle},
      {"pushes alone never refuse", 0, 0, 10'000, Admission::handle},
      {"replies below their bound", 99, 0, 0, Admission::handle},
      {"replies at their bound", 100, 0, 0, Admission::refuse},
      {"busy answers count as replies", 0, 100, 0, Admission::refuse},
      {"busy answers just under their room", 100, room - 1, 0, Admission::refuse},
      {"busy answers at their room", 0, room, 0, Admission::drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSendQueue queue(kBounds);
    queue.reserve(c.replyBytes, Kind::reply, PushPacing::waitedForRoom);
    queue.reserve(c.busyAnswerBytes, Kind::busyAnswer, PushPacing::waitedForRoom);
    queue.reserve(c.pushBytes, Kind::push, PushPacing::waitedForRoom);
    EXPECT_EQ(queue.admission(), c.expected);
  }

  PacedSendQueue queue(kBounds);
  queue.reserve(room, Kind::busyAnswer, PushPacing::waitedForRoom);
  queue.reserve(100, Kind::reply, PushPacing::waitedForRoom);
  ASSERT_EQ(queue.admission(), Admission::drop);
  queue.release(room, Kind::busyAnswer);
  EXPECT_EQ(queue.admission(), Admission::refuse);
  queue.release(1, Kind::reply);
  EXPECT_EQ(queue.admission(), Admission::handle);
}

TEST(PacedSendQueueTest, WaitingProducersResumeInOrderOnceTheQueueIsDownToHalfItsBound) {
  PacedSendQueue queue(kBounds);
  std::vector<std::string> resumed;
  EXPECT_TRUE(queue.hasRoomOrWait([&] { resumed.push_back("early"); }));
  queue.reserve(100, Kind::push, PushPacing::failWhenFull);
  EXPECT_TRUE(queue.isFull());
  EXPECT_FALSE(queue.hasRoomOrWait([&] { resumed.push_back("first"); }));
  EXPECT_FALSE(queue.hasRoomOrWait([&] { resumed.push_back("second"); }));

  queue.release(49, Kind::push);
  EXPECT_TRUE(resumed.empty());
  EXPECT_FALSE(queue.isFull());
  queue.release(1, Kind::push);
  EXPECT_EQ(resumed, (std::vector<std::string>{"first", "second"}));
  queue.release(50, Kind::push);
  EXPECT_EQ(resumed.size(), 2u);
}

TEST(PacedSendQueueTest, AClosedQueueResumesItsProducersAndHasRoomForEveryoneAfter) {
  PacedSendQueue queue(kBounds);
  queue.reserve(300, Kind::push, PushPacing::waitedForRoom);
  int resumed = 0;
  EXPECT_FALSE(queue.hasRoomOrWait([&] { ++resumed; }));
  queue.close();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(queue.isClosed());
  EXPECT_FALSE(queue.isFull());
  EXPECT_TRUE(queue.hasRoomOrWait([&] { ++resumed; }));
  // The writes under way still leave the queue.
  queue.release(300, Kind::push);
  EXPECT_EQ(queue.sizes().bytes, 0u);
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace quillane
