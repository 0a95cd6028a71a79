#pragma once
// The phone's link to the test relay: a WebSocket client of `TestRelay` on a channel (with the
// relay auth HMAC when a secret is given), on a thread of its own; what the daemon sends on the
// channel arrives in its inbox.
//
// The client itself lives in relay_phone_link.cpp, compiled once into the test support library,
// so that includers do not build Beast's client templates again.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shared/records/relay_wire_packet.h"

namespace quillane {

class TestRelay;

class RelayPhoneLink {
 public:
  static constexpr const char* kRole = "ios_client";

  // Connects and upgrades before returning; throws when the relay refuses.
  RelayPhoneLink(const TestRelay& relay, std::string channelId, std::string deviceId,
                 std::optional<std::string> secretHex = std::nullopt);
  ~RelayPhoneLink();

  RelayPhoneLink(const RelayPhoneLink&) = delete;
  RelayPhoneLink& operator=(const RelayPhoneLink&) = delete;

  const std::string& channelId() const { return channelId_; }

  // Sends one text message (in order with earlier ones).
  void sendText(std::string text);
  void send(const RelayWirePacket& packet);

  // The next message from the daemon, waiting at most `timeout`.
  std::optional<std::string> nextText(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message that is a packet; messages that are not packets are skipped.
  std::optional<RelayWirePacket> nextPacket(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first packet whose request id is `requestId` (absent: a packet without one); other
  // messages that arrive first are kept, in order, for later reads.
  std::optional<RelayWirePacket> reply(
      std::optional<std::string> requestId,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool isOpen();

 private:
  // The socket, its thread and the inbox; defined in relay_phone_link.cpp.
  struct Impl;

  const std::string channelId_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillane
