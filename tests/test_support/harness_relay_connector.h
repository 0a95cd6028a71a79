#pragma once
// A relay connector for a test harness's coordinator, as `serve-relay` would start one, but on
// the harness's clock, without the environment's channel secret and without the address and
// clock poll, so that nothing of the machine running the tests reaches it.
#include <memory>
#include <optional>
#include <string>

#include "core/transport/web_socket_relay_connector.h"
#include "test_support/coordinator_harness.h"

namespace quillane {

// Builds the connector for `relayURL` on `channelId`, puts it in the push router's slot and
// starts it. The harness must outlive it.
std::shared_ptr<WebSocketRelayConnector> startHarnessRelayConnector(
    CoordinatorHarness& harness, const std::string& relayURL, const std::string& channelId,
    std::optional<std::string> channelSecretHex = std::nullopt,
    WebSocketRelayConnector::Settings settings = {});

}  // namespace quillane
