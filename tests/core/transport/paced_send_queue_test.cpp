// The send queue's rules: which texts it takes at its bound, what requests get while replies
// pile up, and when the producers waiting for room resume.
#include "core/transport/paced_send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/stream_share_key.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using Kind = PacedSendQueue::Kind;
using Outcome = PacedSendQueue::Outcome;
using Admission = PacedSendQueue::Admission;

// A queue whose bound stays at 100 bytes while no write completes (floor and ceiling alike).
constexpr PacedSendQueue::Bounds kBounds{.maxQueuedBytes = 100,
                                         .maxQueuedReplyBytes = 100,
                                         .maxQueuedReplyBytesPerPhone = 100,
                                         .minQueuedBytes = 100};

// Time that stands still: no write measures a rate.
std::shared_ptr<ManualTimeSource> stillTime() { return std::make_shared<ManualTimeSource>(); }
PacedSendQueue::Text ofKind(Kind kind, PushPacing pacing = PushPacing::waitedForRoom,
                            std::string phone = {}) {
  return {.kind = kind, .pacing = pacing, .phone = std::move(phone)};
}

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
    PacedSendQueue queue(kBounds, stillTime());
    ASSERT_EQ(queue.reserve(c.queuedBefore, ofKind(Kind::push, PushPacing::waitedForRoom)),
              Outcome::queued);
    if (c.closed) queue.close();
    EXPECT_EQ(queue.reserve(10, ofKind(c.kind, c.pacing)), c.expected);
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
    PacedSendQueue queue(kBounds, stillTime());
    queue.reserve(c.replyBytes, ofKind(Kind::reply, PushPacing::waitedForRoom));
    queue.reserve(c.busyAnswerBytes, ofKind(Kind::busyAnswer, PushPacing::waitedForRoom));
    queue.reserve(c.pushBytes, ofKind(Kind::push, PushPacing::waitedForRoom));
    EXPECT_EQ(queue.admission(), c.expected);
  }

  PacedSendQueue queue(kBounds, stillTime());
  queue.reserve(room, ofKind(Kind::busyAnswer, PushPacing::waitedForRoom));
  queue.reserve(100, ofKind(Kind::reply, PushPacing::waitedForRoom));
  ASSERT_EQ(queue.admission(), Admission::drop);
  queue.release(room, ofKind(Kind::busyAnswer));
  EXPECT_EQ(queue.admission(), Admission::refuse);
  queue.release(1, ofKind(Kind::reply));
  EXPECT_EQ(queue.admission(), Admission::handle);
}

TEST(PacedSendQueueTest, WaitingProducersResumeInOrderOnceTheQueueIsDownToHalfItsBound) {
  PacedSendQueue queue(kBounds, stillTime());
  std::vector<std::string> resumed;
  EXPECT_TRUE(queue.hasRoomOrWait([&] { resumed.push_back("early"); }));
  queue.reserve(100, ofKind(Kind::push, PushPacing::failWhenFull));
  EXPECT_TRUE(queue.isFull());
  EXPECT_FALSE(queue.hasRoomOrWait([&] { resumed.push_back("first"); }));
  EXPECT_FALSE(queue.hasRoomOrWait([&] { resumed.push_back("second"); }));

  queue.release(49, ofKind(Kind::push));
  EXPECT_TRUE(resumed.empty());
  EXPECT_FALSE(queue.isFull());
  queue.release(1, ofKind(Kind::push));
  EXPECT_EQ(resumed, (std::vector<std::string>{"first", "second"}));
  queue.release(50, ofKind(Kind::push));
  EXPECT_EQ(resumed.size(), 2u);
}

TEST(PacedSendQueueTest, AClosedQueueResumesItsProducersAndHasRoomForEveryoneAfter) {
  PacedSendQueue queue(kBounds, stillTime());
  queue.reserve(300, ofKind(Kind::push, PushPacing::waitedForRoom));
  int resumed = 0;
  EXPECT_FALSE(queue.hasRoomOrWait([&] { ++resumed; }));
  queue.close();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(queue.isClosed());
  EXPECT_FALSE(queue.isFull());
  EXPECT_TRUE(queue.hasRoomOrWait([&] { ++resumed; }));
  // The writes under way still leave the queue.
  queue.release(300, ofKind(Kind::push));
  EXPECT_EQ(queue.sizes().bytes, 0u);
  EXPECT_EQ(resumed, 1);
}

// The bound is what the link drained in a second while it had something to write: idle time
// between writes does not count, a slow link keeps the floor and a fast one the ceiling.
TEST(PacedSendQueueTest, TheBoundIsASecondOfWhatTheLinkDrainsWithinItsFloorAndCeiling) {
  constexpr PacedSendQueue::Bounds kTimed{
      .maxQueuedBytes = 1'000'000, .minQueuedBytes = 10'000, .queuedSeconds = 1};
  struct Case {
    const char* name;
    std::size_t bytesPerWrite;
    double secondsPerWrite;
    // How long the queue stands empty after each write.
    double idleAfter;
    std::size_t expectedBound;
  };
  const Case cases[] = {
      {"a link of 100 kB/s", 10'000, 0.1, 0, 100'000},
      {"the same link used now and then", 10'000, 0.1, 5, 100'000},
      {"a link slower than the floor", 1'000, 0.5, 0, 10'000},
      {"a link faster than the ceiling", 100'000, 0.01, 0, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<ManualTimeSource>();
    PacedSendQueue queue(kTimed, time);
    EXPECT_EQ(queue.boundBytes(), 10'000u) << "the floor before any write";
    EXPECT_FALSE(queue.drainRate());
    for (int write = 0; write < 20; ++write) {
      queue.reserve(c.bytesPerWrite, ofKind(Kind::push));
      time->advance(c.secondsPerWrite);
      queue.release(c.bytesPerWrite, ofKind(Kind::push));
      time->advance(c.idleAfter);
    }
    EXPECT_NEAR(static_cast<double>(queue.boundBytes()), static_cast<double>(c.expectedBound),
                c.expectedBound * 0.01);
  }

  {
    // A link of 100 kB/s whose socket takes a large message in a blink (its buffer had just
    // emptied), then holds the next one for a second: the blink does not pass for the rate.
    SCOPED_TRACE("a socket that takes bursts");
    auto time = std::make_shared<ManualTimeSource>();
    PacedSendQueue queue(kTimed, time);
    queue.reserve(60'000, ofKind(Kind::push));
    time->advance(0.0001);
    queue.release(60'000, ofKind(Kind::push));
    EXPECT_FALSE(queue.drainRate()) << "one blink measures no rate";
    EXPECT_EQ(queue.boundBytes(), 10'000u);
    for (int round = 0; round < 10; ++round) {
      queue.reserve(100'000, ofKind(Kind::push));
      time->advance(0.0001);
      queue.release(60'000, ofKind(Kind::push));
      time->advance(1);
      queue.release(40'000, ofKind(Kind::push));
    }
    EXPECT_NEAR(static_cast<double>(queue.boundBytes()), 100'000, 25'000);
  }

  // At 100 kB/s: half the bound queued takes half a second, and the whole bound refuses pushes
  // that may fail. A write that failed measures nothing.
  auto time = std::make_shared<ManualTimeSource>();
  PacedSendQueue queue(kTimed, time);
  for (int write = 0; write < 20; ++write) {
    queue.reserve(10'000, ofKind(Kind::push));
    time->advance(0.1);
    queue.release(10'000, ofKind(Kind::push));
  }
  queue.reserve(50'000, ofKind(Kind::push));
  EXPECT_NEAR(queue.drainSeconds(), 0.5, 0.01);
  EXPECT_EQ(queue.reserve(50'000, ofKind(Kind::push, PushPacing::failWhenFull)), Outcome::queued);
  EXPECT_TRUE(queue.isFull());
  EXPECT_EQ(queue.reserve(1, ofKind(Kind::push, PushPacing::failWhenFull)), Outcome::noRoom);
  time->advance(100);
  queue.release(100'000, ofKind(Kind::push), false);
  EXPECT_NEAR(*queue.drainRate(), 100'000, 1'000);
}

PacedSendQueue::Text pushOf(std::string stream, PushPacing pacing = PushPacing::failWhenFull) {
  return {.kind = Kind::push, .pacing = pacing, .stream = std::move(stream)};
}

// The room for pushes is shared between the streams that have pushes queued: a stream that
// floods holds its own share, and the others still find room.
TEST(PacedSendQueueTest, EachStreamHoldsItsShareOfTheRoomForPushes) {
  struct Case {
    const char* name;
    std::size_t replies;
    std::size_t ofA;
    std::size_t ofB;
    Outcome forA;
    Outcome forB;
  };
  const Case cases[] = {
      {"a stream alone has the whole bound", 0, 99, 0, Outcome::queued, Outcome::queued},
      {"a stream at the bound leaves room for another", 0, 100, 0, Outcome::noRoom,
       Outcome::queued},
      {"two streams hold half each", 0, 50, 10, Outcome::noRoom, Outcome::queued},
      {"under their halves both have room", 0, 49, 49, Outcome::queued, Outcome::queued},
      {"replies leave the streams the rest", 60, 40, 0, Outcome::noRoom, Outcome::queued},
      {"replies at the bound leave no room", 100, 0, 0, Outcome::noRoom, Outcome::noRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSendQueue queue(kBounds, stillTime());
    queue.reserve(c.replies, ofKind(Kind::reply));
    queue.reserve(c.ofA, pushOf("A", PushPacing::waitedForRoom));
    queue.reserve(c.ofB, pushOf("B", PushPacing::waitedForRoom));
    EXPECT_EQ(queue.isFull("A"), c.forA == Outcome::noRoom);
    EXPECT_EQ(queue.isFull("B"), c.forB == Outcome::noRoom);
    EXPECT_EQ(queue.reserve(1, pushOf("A")), c.forA);
    EXPECT_EQ(queue.reserve(1, pushOf("B")), c.forB);
  }

  // A stream told to wait resumes once it is down to half its share, which grows when the
  // other stream's pushes have left.
  PacedSendQueue queue(kBounds, stillTime());
  queue.reserve(100, pushOf("A", PushPacing::waitedForRoom));
  queue.reserve(10, pushOf("B"));
  std::vector<std::string> resumed;
  EXPECT_FALSE(queue.hasRoomOrWait("A", [&] { resumed.push_back("A"); }));
  EXPECT_TRUE(queue.hasRoomOrWait("B", [&] { resumed.push_back("B"); }));
  queue.release(60, pushOf("A"));
  EXPECT_TRUE(resumed.empty()) << "40 bytes of a 50-byte share";
  queue.release(10, pushOf("B"));
  EXPECT_EQ(resumed, std::vector<std::string>{"A"});
  EXPECT_EQ(queue.shareBytes("A"), 100u);
  EXPECT_EQ(queue.streamBytes("A"), 40u);
}

// The room for pushes goes to the phones first and then to each phone's streams: a phone with
// three streams holds no more of it than a phone with one.
TEST(PacedSendQueueTest, EachPhoneHoldsItsShareOfTheRoomAndEachOfItsStreamsAPartOfIt) {
  constexpr PacedSendQueue::Bounds kRoom{.maxQueuedBytes = 120,
                                         .maxQueuedReplyBytes = 120,
                                         .maxQueuedReplyBytesPerPhone = 120,
                                         .minQueuedBytes = 120};
  const std::string pA = streamShareKey("P", "A"), pB = streamShareKey("P", "B"),
                    pC = streamShareKey("P", "C"), qD = streamShareKey("Q", "D"),
                    rE = streamShareKey("R", "E");
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    std::string asking;
    std::size_t share;
  };
  const Case cases[] = {
      {"a phone alone shares the room between its streams", {pA, pB}, pA, 60},
      {"a stream about to start counts itself", {pA, pB}, pC, 40},
      {"a phone of one stream beside a phone of three holds half", {pA, pB, pC, qD}, qD, 60},
      {"and each of the three a sixth", {pA, pB, pC, qD}, pB, 20},
      {"a phone about to start counts itself", {pA, qD}, rE, 40},
      {"streams of no phone share one part", {"X", "Y", qD}, "X", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSendQueue queue(kRoom, stillTime());
    for (const auto& stream : c.queued) queue.reserve(10, pushOf(stream));
    EXPECT_EQ(queue.shareBytes(c.asking), c.share);
  }

  // The busy phone's streams are refused at their parts while the other phone's stream still
  // finds room.
  PacedSendQueue queue(kRoom, stillTime());
  for (const auto& stream : {pA, pB, pC}) queue.reserve(20, pushOf(stream));
  queue.reserve(50, pushOf(qD));
  EXPECT_EQ(queue.reserve(1, pushOf(pA)), Outcome::noRoom);
  EXPECT_EQ(queue.reserve(1, pushOf(qD)), Outcome::queued);
}

// A phone that stops reading is refused once its own replies hold their bound; the others are
// still served until all replies together hold the link's.
TEST(PacedSendQueueTest, RepliesAreCountedPerPhoneWithTheLinksBoundAsTheCeiling) {
  constexpr PacedSendQueue::Bounds kPerPhone{
      .maxQueuedBytes = 1000, .maxQueuedReplyBytes = 300, .maxQueuedReplyBytesPerPhone = 100};
  PacedSendQueue queue(kPerPhone, stillTime());
  queue.reserve(100, ofKind(Kind::reply, PushPacing::waitedForRoom, "A"));
  EXPECT_EQ(queue.admission("A"), Admission::refuse);
  EXPECT_EQ(queue.admission("B"), Admission::handle);
  queue.reserve(99, ofKind(Kind::reply, PushPacing::waitedForRoom, "B"));
  queue.reserve(1000, ofKind(Kind::push));
  EXPECT_EQ(queue.admission("B"), Admission::handle) << "pushes are not replies";
  // A's busy answer is its own: B is not refused for it.
  queue.reserve(60, ofKind(Kind::busyAnswer, PushPacing::waitedForRoom, "A"));
  EXPECT_EQ(queue.admission("B"), Admission::handle);
  queue.reserve(41, ofKind(Kind::reply, PushPacing::waitedForRoom, "C"));
  EXPECT_EQ(queue.admission("D"), Admission::refuse) << "the link's bound";
  queue.release(100, ofKind(Kind::reply, PushPacing::waitedForRoom, "A"));
  EXPECT_EQ(queue.admission("D"), Admission::handle);
  EXPECT_EQ(queue.admission("A"), Admission::handle);

  // A refusal in A's name proves no phone: it counts under none, and fills nothing of A's.
  queue.release(99, ofKind(Kind::reply, PushPacing::waitedForRoom, "B"));
  queue.release(41, ofKind(Kind::reply, PushPacing::waitedForRoom, "C"));
  PacedSendQueue::Text refusal = ofKind(Kind::reply, PushPacing::waitedForRoom, "A");
  refusal.provesPhone = false;
  queue.reserve(100, refusal);
  EXPECT_EQ(queue.admission("A"), Admission::handle);
  EXPECT_EQ(queue.admission(PacedSendQueue::kNoPhone), Admission::refuse);
  queue.release(100, refusal);
  EXPECT_EQ(queue.admission(PacedSendQueue::kNoPhone), Admission::handle);
}

}  // namespace
}  // namespace quillane
