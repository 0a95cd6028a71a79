#include "test_support/harness_relay_connector.h"

#include "test_support/scaled_time_source.h"

namespace quillane {

std::shared_ptr<WebSocketRelayConnector> startHarnessRelayConnector(
    CoordinatorHarness& harness, const std::string& relayURL, const std::string& channelId,
    std::optional<std::string> channelSecretHex, WebSocketRelayConnector::Settings settings) {
  WebSocketRelayConnector::Options options;
  // Real waits; the wall clock is the harness's.
  options.timeSource = ScaledTimeSource::make(1, harness.time);
  options.environmentChannelSecret = [] { return std::nullopt; };
  options.runPoll = false;
  auto connector = std::make_shared<WebSocketRelayConnector>(
      harness.coordinator, relayURL, channelId, std::move(channelSecretHex), settings, options);
  harness.pushRouter->setOutboundRelayConnector(connector);
  connector->start();
  return connector;
}

}  // namespace quillane
