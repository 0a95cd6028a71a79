// The whole relay road as the serving code builds it: the daemon asks the test relay for a
// channel, joins it with the channel's secret, and a test phone on the same channel pairs,
// opens its session, sends requests as packets and bare envelopes, gets refusals as error
// packets and receives the coordinator's live pushes. On the next start the stored channel is
// used again without asking the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/transport/http_post_client.h"
#include "core/transport/relay_channel_store.h"
#include "core/transport/web_socket_relay_connector.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/harness_relay_connector.h"
#include "test_support/relay_test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr Date kStart = CoordinatorHarness::kStart;

class RelayEndToEndTest : public ::testing::Test {
 protected:
  ~RelayEndToEndTest() override { stopConnector(); }

  // What `serve-relay` does: a channel for the relay, then the connector on it.
  RelayChannelStore::Channel serve() {
    RelayChannelStore store(harness.folder.path() / "relay-channel.json");
    auto channel = store.ensureChannel(relay.url(), std::nullopt, true, http,
                                       [this](const std::string& line) { log.push_back(line); });
    if (!channel) throw std::runtime_error("no channel");
    connector =
        startHarnessRelayConnector(harness, relay.url(), channel->channelId, channel->secretHex);
    return *channel;
  }

  void stopConnector() {
    if (!connector) return;
    connector->stop();
    connector.reset();
  }

  RemoteApplicationPayload ping() { return {.type = ApplicationPayloadType::ping}; }

  CoordinatorHarness harness;
  TestRelay relay;
  HttpPostClient http;
  std::vector<std::string> log;
  std::shared_ptr<WebSocketRelayConnector> connector;
};

TEST_F(RelayEndToEndTest, APhoneIsServedThroughTheRelayOnAnIssuedChannel) {
  const auto channel = serve();
  EXPECT_TRUE(RelayChannelStore::isIssuedChannelId(channel.channelId));
  EXPECT_EQ(log, std::vector<std::string>{"This Mac's relay channel: " + channel.channelId});
  relay.requireAuth(channel.channelId, channel.secretHex);
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  RelayTestPhone phone(relay, channel.channelId, channel.secretHex);
  phone.pair(harness.coordinator->initiateLocalPairing(90, 48721, std::nullopt, kStart), kStart);
  phone.openSession(harness.hostPublicIdentity(), kStart);

  // A request with an id, answered as a batch with the same id.
  auto replies = phone.request(ping(), kStart);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.front().type, ApplicationPayloadType::pong);

  // Live-stream frames (no id) are answered as batches without id.
  for (int i = 0; i < 5; ++i) {
    phone.link().send(
        {.kind = "envelope", .envelope = phone.seal(ping(), channel.channelId, kStart)});
  }
  for (int i = 0; i < 5; ++i) {
    auto batch = phone.nextPush(kStart);
    ASSERT_EQ(batch.size(), 1u) << "frame " << i;
    EXPECT_EQ(batch.front().type, ApplicationPayloadType::pong);
  }

  // A bare envelope is answered with a bare envelope.
  phone.link().sendText(
      encodeJsonText(phone.seal(ping(), channel.channelId, kStart), DateForm::wireMillis));
  auto bare = phone.link().nextText();
  ASSERT_TRUE(bare);
  EXPECT_EQ(
      phone.open(decodeJsonText<EncryptedSessionEnvelope>(*bare, DateForm::wireMillis), kStart)
          .type,
      ApplicationPayloadType::pong);

  // A refused request (the same envelope again) comes back as an error packet with its id.
  EncryptedSessionEnvelope once = phone.seal(ping(), channel.channelId, kStart);
  EXPECT_EQ(phone.call({.kind = "envelope", .envelope = once}).kind, "envelope_batch");
  auto refused = phone.call({.kind = "envelope", .requestId = "stale", .envelope = once});
  EXPECT_EQ(refused.kind, "error");
  EXPECT_EQ(refused.requestId, "stale");
  ASSERT_TRUE(refused.errorMessage);
  EXPECT_FALSE(refused.errorMessage->empty());
  EXPECT_FALSE(refused.envelopes);

  // The coordinator's live push reaches the phone through the relay.
  const std::string sessionId = phone.session()->sessionId();
  auto session = harness.pushRouter->liveSessionContext(sessionId, kStart);
  ASSERT_TRUE(session);
  EXPECT_TRUE(harness.pushRouter->hasLivePushPath(sessionId));
  ASSERT_TRUE(harness.pushRouter->pushLiveEnvelopes(
      {session->sealPayload({.type = ApplicationPayloadType::pong}, channel.channelId, kStart)},
      sessionId));
  auto pushed = phone.nextPush(kStart);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed.front().type, ApplicationPayloadType::pong);

  // The next start uses the stored channel without asking the relay again.
  stopConnector();
  log.clear();
  EXPECT_EQ(serve(), channel);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(relay.channelRequestCount(), 1u);
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  replies = phone.request(ping(), kStart);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.front().type, ApplicationPayloadType::pong);
}

TEST_F(RelayEndToEndTest, ARelayThatIssuesNoChannelsLeavesTheSharedChannel) {
  for (unsigned status : {404u, 405u, 503u}) {
    relay.setChannelAnswer({.status = status});
    RelayChannelStore store(harness.folder.path() / "relay-channel.json");
    log.clear();
    EXPECT_FALSE(store.ensureChannel(relay.url(), std::nullopt, true, http,
                                     [this](const std::string& line) { log.push_back(line); }))
        << status;
    EXPECT_EQ(log, std::vector<std::string>{
                       "The relay does not issue channels; using the shared channel."});
    EXPECT_FALSE(store.load());
  }
  EXPECT_EQ(relay.channelRequestTargets(), std::vector<std::string>(3, "/relay/channels"));
}

}  // namespace
}  // namespace quillane
