#include "test_support/harness_relay_connector.h"

namespace quillane {

std::shared_ptr<WebSocketRelayConnector> startHarnessRelayConnector(
    CoordinatorHarness& harness, const std::string& relayURL, const std::string& channelId,
    std::optional<std::string> channelSecretHex, WebSocketRelayConnector::Settings settings) {
  WebSocketRelayConnector::Options options;
  options.clock = [&harness] { return harness.clockNow; };
  options.environmentChannelSecret = [] { return std::nullopt; };
  options.runPoll = false;
  auto connector = std::make_shared<WebSocketRelayConnector>(
      harness.coordinator, relayURL, channelId, std::move(channelSecretHex), settings, options);
  harness.coordinator->setOutboundRelayConnector(connector);
  connector->start();
  return connector;
}

}  // namespace quillane
