#include "core/coordinator/live_push_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/transport/stream_share_key.h"
#include "test_support/coordinator_harness.h"
#include "test_support/fake_connectors.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Date kStart = CoordinatorHarness::kStart;

class LivePushPathTest : public ::testing::Test {
 protected:
  LivePushPathTest() {
    phone.registerWith(*harness.deviceRegistry);
    accept = harness.openSession(phone, kStart);
    envelopes = {phone.seal(RemoteApplicationPayload{}, "chan", kStart)};
  }

  void plugRelay(bool connected) {
    relay->setConnected(connected);
    router().setOutboundRelayConnector(relay);
  }
  void plugLink(bool linked, bool pushFails = false) {
    if (linked) lan->link(phone.deviceId());
    lan->setFailPushes(pushFails);
    router().setLANPhoneConnector(lan);
  }

  LivePushRouter& router() { return *harness.pushRouter; }

  CoordinatorHarness harness;
  TestPhone phone;
  SessionHandshakeAccept accept;
  std::vector<EncryptedSessionEnvelope> envelopes;
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
  std::shared_ptr<FakeLANPhoneConnector> lan = std::make_shared<FakeLANPhoneConnector>();
};

TEST_F(LivePushPathTest, TheDirectLinkIsPreferredWhileItTakesTheEnvelopes) {
  plugRelay(true);
  plugLink(true);
  EXPECT_TRUE(router().hasLivePushPath(accept.sessionId));
  EXPECT_TRUE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  ASSERT_EQ(lan->pushedBatches().size(), 1u);
  EXPECT_EQ(lan->pushedBatches()[0].first, phone.deviceId());
  EXPECT_THAT(relay->pushedBatches(), IsEmpty());

  lan->setFailPushes(true);
  EXPECT_TRUE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  EXPECT_THAT(relay->pushedBatches(), ElementsAre(envelopes));

  // A link that holds its send bound refuses the push, and the relay does not take it ahead of
  // what waits on the link.
  lan->setFailPushes(false);
  lan->setFull(true);
  EXPECT_FALSE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  EXPECT_EQ(relay->pushedBatches().size(), 1u);
}

// A stream's frames take one path at a time. A frame the direct link refuses for room is
// refused, also when the link's queue drains between that refusal and its report: sent over the
// relay it would overtake the frames still waiting on the link. The stream then goes on (with a
// keyframe) on the link, behind them.
TEST_F(LivePushPathTest, AFrameRefusedForRoomIsNotReroutedWhenTheLinkDrainsMeanwhile) {
  plugRelay(true);
  plugLink(true);
  std::vector<EncryptedSessionEnvelope> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(phone.seal(RemoteApplicationPayload{}, "chan", kStart));
  }
  ASSERT_TRUE(router().pushLiveEnvelopes({frames[0]}, accept.sessionId));
  lan->setFull(true);
  lan->onNextRefusalForRoom([&] { lan->setFull(false); });
  EXPECT_FALSE(router().pushLiveEnvelopes({frames[1]}, accept.sessionId));
  ASSERT_TRUE(router().pushLiveEnvelopes({frames[2]}, accept.sessionId));

  // What reaches the phone, in the order each path delivers it: frames 0 and 2 on the link,
  // nothing on the relay.
  EXPECT_THAT(relay->pushedBatches(), IsEmpty());
  const auto onLink = lan->pushedBatches();
  ASSERT_EQ(onLink.size(), 2u);
  EXPECT_THAT(onLink[0].second, ElementsAre(frames[0]));
  EXPECT_THAT(onLink[1].second, ElementsAre(frames[2]));
}

// The links share themselves between the phones first: a stream reaches them named with the
// phone it goes to, the same for its pushes and its waits for room.
TEST_F(LivePushPathTest, AStreamIsNamedToTheLinkWithItsPhone) {
  plugRelay(true);
  const std::string stream = liveStreamKey(accept.sessionId, LiveStreamKind::video, "screen");
  EXPECT_TRUE(router().pushLiveEnvelopes(envelopes, accept.sessionId, LivePush{.stream = stream}));
  EXPECT_TRUE(router().hasPushRoomOrWait(accept.sessionId, stream, [] {}));
  const std::string share = streamShareKey(phone.deviceId(), stream);
  EXPECT_THAT(relay->pushedStreams(), ElementsAre(share));
  EXPECT_THAT(relay->roomAskedFor(), ElementsAre(share));
  EXPECT_EQ(phoneOfShare(share), phone.deviceId());
}

TEST_F(LivePushPathTest, AnExpiredSessionStillUsesTheRelayButNeverTheDirectLink) {
  plugRelay(true);
  plugLink(true);
  harness.time->setWallClock(kStart + 900);
  EXPECT_TRUE(router().hasLivePushPath(accept.sessionId));
  EXPECT_TRUE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  EXPECT_THAT(lan->pushedBatches(), IsEmpty());
  EXPECT_EQ(relay->pushedBatches().size(), 1u);
}

TEST_F(LivePushPathTest, ARelayThatIsNotConnectedIsNoPath) {
  plugRelay(false);
  plugLink(false);
  EXPECT_FALSE(router().hasLivePushPath(accept.sessionId));
  EXPECT_FALSE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  // An empty list: the direct link refuses it and the relay takes it without sending.
  EXPECT_TRUE(router().pushLiveEnvelopes({}, accept.sessionId));
}

TEST_F(LivePushPathTest, AConnectorLetGoIsNoPathAnyMore) {
  plugRelay(true);
  plugLink(true);
  lan.reset();
  EXPECT_EQ(router().lanPhoneConnector(), nullptr);
  EXPECT_TRUE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
  EXPECT_EQ(relay->pushedBatches().size(), 1u);

  relay.reset();
  EXPECT_EQ(router().outboundRelayConnector(), nullptr);
  EXPECT_FALSE(router().hasLivePushPath(accept.sessionId));
  EXPECT_FALSE(router().pushLiveEnvelopes(envelopes, accept.sessionId));
}

}  // namespace
}  // namespace quillane
