#include "core/coordinator/live_push_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
