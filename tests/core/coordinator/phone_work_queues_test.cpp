// The phones' queued work: input events go in the order their phone sealed them, whatever order
// they were opened in; an envelope that never comes holds them up only for the order wait; and
// the work of sessions that are cut off never starts while work under way is asked to stop.
// Sessions are real ones of a test phone; time and the input thread are the test's.
#include "core/coordinator/phone_work_queues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/encrypted_session_table.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/security/security_policy_error.h"
#include "test_support/envelope_test_rig.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = PhoneWorkQueues::Kind;

class PhoneWorkQueuesTest : public ::testing::Test {
 protected:
  PhoneWorkQueuesTest() {
    work->setInputExecutor(io.get_executor());
    work->setSlowExecutor(Kind::statusReports, [this](std::function<void()> job) {
      slowJobs.push_back(std::move(job));
    });
  }
  ~PhoneWorkQueuesTest() override { work->setInputExecutor(std::nullopt); }

  // The phone seals one envelope per code: a key event with that code, or a ping for -1.
  std::vector<EncryptedSessionEnvelope> seal(TestPhone& phone, const std::vector<int>& codes) {
    std::vector<EncryptedSessionEnvelope> sealed;
    for (int code : codes) {
      RemoteApplicationPayload payload{.type = ApplicationPayloadType::ping};
      if (code >= 0) {
        payload.type = ApplicationPayloadType::desktopInputEvent;
        payload.desktopInput =
            DesktopInputEventCommand{.keyCode = static_cast<std::uint16_t>(code)};
      }
      sealed.push_back(phone.seal(payload, rig.channelId, rig.now));
    }
    return sealed;
  }
  // Opens the envelope in its session on this side, as intake does, and queues it when it is an
  // input event, then lets the input thread run what may go.
  void openAndQueue(const EncryptedSessionEnvelope& envelope, const std::string& deviceId) {
    auto session = rig.harness.sessions->find(envelope.sessionId);
    const RemoteApplicationPayload payload = session->openEnvelope(envelope, rig.now);
    if (!payload.desktopInput) work->envelopeOpened(session, envelope.sequenceNumber);
    if (payload.desktopInput) {
      const int code = *payload.desktopInput->keyCode;
      ASSERT_TRUE(
          work->queue({.kind = Kind::inputEvents,
                       .deviceId = deviceId,
                       .session = session,
                       .sequence = envelope.sequenceNumber,
                       .run = [this, code](std::stop_token) { applied.push_back(code); },
                       .refuse = [this, code](std::exception_ptr) { refused.push_back(code); }}));
    }
    runInput();
  }
  void runInput() {
    io.restart();
    io.poll();
  }
  void advance(double seconds) {
    time->advance(seconds);
    runInput();
  }

  EnvelopeTestRig rig;
  boost::asio::io_context io;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>(rig.now);
  std::shared_ptr<PhoneWorkQueues> work = std::make_shared<PhoneWorkQueues>(time);
  std::deque<std::function<void()>> slowJobs;
  std::vector<int> applied;
  std::vector<int> refused;
};

TEST_F(PhoneWorkQueuesTest, InputEventsGoInTheOrderTheirPhoneSealedThem) {
  // Keys 0 to 6 with a ping sealed between keys 2 and 3, opened out of order by the request
  // threads: each key waits for what was sealed before it, the ping included.
  const auto sealed = seal(rig.phone, {0, 1, 2, -1, 3, 4, 5, 6});
  for (int index : {5, 2, 7, 0, 6, 1}) openAndQueue(sealed[index], rig.phone.deviceId());
  EXPECT_THAT(applied, ElementsAre(0, 1, 2));
  openAndQueue(sealed[4], rig.phone.deviceId());
  EXPECT_THAT(applied, ElementsAre(0, 1, 2));
  openAndQueue(sealed[3], rig.phone.deviceId());
  EXPECT_THAT(applied, ElementsAre(0, 1, 2, 3, 4, 5, 6));
  EXPECT_THAT(refused, IsEmpty());
}

TEST_F(PhoneWorkQueuesTest, AnEnvelopeThatNeverComesHoldsTheInputUpOnlyForTheOrderWait) {
  const auto sealed = seal(rig.phone, {0, 1, 2});
  openAndQueue(sealed[1], rig.phone.deviceId());
  advance(PhoneWorkQueues::kMaxOrderWaitSeconds - 0.01);
  EXPECT_THAT(applied, IsEmpty());
  advance(0.02);
  EXPECT_THAT(applied, ElementsAre(1));
  // What follows waits no more for it, and it is still applied when it comes late.
  openAndQueue(sealed[2], rig.phone.deviceId());
  openAndQueue(sealed[0], rig.phone.deviceId());
  EXPECT_THAT(applied, ElementsAre(1, 2, 0));
}

TEST_F(PhoneWorkQueuesTest, CutOffWorkNeverStartsAndWorkUnderWayIsAskedToStop) {
  TestPhone other;
  other.registerWith(*rig.harness.deviceRegistry);
  rig.openSession(other, rig.now);
  const std::string sessionId = rig.accept.sessionId;
  const auto why =
      std::make_exception_ptr(SecurityPolicyError::deviceRevoked(rig.phone.deviceId()));

  // The first key is under way when its phone is cut off: it is asked to stop, and its
  // sessions are told stopped only once it returns.
  bool stopAsked = false;
  bool stopped = false;
  bool stoppedWhileUnderWay = false;
  std::vector<int> overBound;
  auto session = rig.harness.sessions->find(sessionId);
  const auto queueKey = [&](const EncryptedSessionEnvelope& envelope, int code) {
    session->openEnvelope(envelope, rig.now);
    return work->queue({.kind = Kind::inputEvents,
                        .deviceId = rig.phone.deviceId(),
                        .session = session,
                        .sequence = envelope.sequenceNumber,
                        .run =
                            [&, code](std::stop_token stop) {
                              applied.push_back(code);
                              if (code != 0) return;
                              work->cutOff({sessionId}, why);
                              stopAsked = stop.stop_requested();
                              work->whenStopped({sessionId}, [&] { stopped = true; });
                              stoppedWhileUnderWay = stopped;
                            },
                        .refuse =
                            [&, code](std::exception_ptr reason) {
                              (reason == why ? refused : overBound).push_back(code);
                            }});
  };
  const auto keys = seal(rig.phone, {0, 1, 2, 3, 4, 5, 6, 7});
  for (int code = 0; code < 8; ++code) ASSERT_TRUE(queueKey(keys[code], code));
  // Past the phone's bound, refused at once.
  EXPECT_TRUE(queueKey(seal(rig.phone, {8})[0], 8));
  EXPECT_THAT(overBound, ElementsAre(8));
  bool statusRan = false;
  ASSERT_TRUE(work->queue({.kind = Kind::statusReports,
                           .deviceId = rig.phone.deviceId(),
                           .session = session,
                           .run = [&](std::stop_token) { statusRan = true; },
                           .refuse =
                               [&](std::exception_ptr reason) {
                                 (reason == why ? refused : overBound).push_back(-1);
                               }}));
  runInput();

  EXPECT_THAT(applied, ElementsAre(0));
  EXPECT_TRUE(stopAsked);
  EXPECT_FALSE(stoppedWhileUnderWay);
  EXPECT_TRUE(stopped);
  EXPECT_THAT(refused, ElementsAre(1, 2, 3, 4, 5, 6, 7, -1));
  for (auto& job : slowJobs) job();
  slowJobs.clear();
  EXPECT_FALSE(statusRan);

  // The other phone's work goes on, and the places of the phone's work came back.
  openAndQueue(seal(other, {40})[0], other.deviceId());
  ASSERT_TRUE(queueKey(seal(rig.phone, {9})[0], 9));
  runInput();
  EXPECT_THAT(applied, ElementsAre(0, 40, 9));
  work->whenStopped({sessionId}, [&] { applied.push_back(-2); });
  EXPECT_THAT(applied, ElementsAre(0, 40, 9, -2));
}

}  // namespace
}  // namespace quillane
