#pragma once
// The phone's side of the relay for tests: a `TestPhone` talking through a `RelayPhoneLink`
// (relay_phone_link.h) on a channel of the test relay. It pairs, opens its session, sends
// sealed requests as packets or bare envelopes and reads the daemon's live pushes.
//
//   TestRelay relay;                       // the daemon's connector dials relay.url()
//   RelayTestPhone phone(relay, channelId, secretHex);
//   phone.pair(coordinator->initiateLocalPairing(90, 48721, std::nullopt, now), now);
//   phone.openSession(hostPublicIdentity, now);
//   auto replies = phone.request(payload, now);   // the opened reply payloads
//   auto pushed = phone.nextPush(now);            // a live "envelope_batch" without id, opened
//
// Its calls live in relay_test_phone.cpp, compiled once into the test support library.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/records/relay_wire_packet.h"
#include "shared/text/date.h"
#include "test_support/relay_phone_link.h"
#include "test_support/test_phone.h"

namespace quillane {

class TestRelay;

class RelayTestPhone : public TestPhone {
 public:
  RelayTestPhone(const TestRelay& relay, const std::string& channelId,
                 std::optional<std::string> secretHex = std::nullopt);

  RelayPhoneLink& link() { return link_; }

  // A packet request and its reply packet (of any kind, "error" included). Throws when no
  // reply comes.
  RelayWirePacket call(RelayWirePacket packet);

  // Redeems the challenge through the relay; throws with the daemon's text on a refusal.
  PairingResponsePayload pair(const PairingChallengeDisplay& challenge, Date now);

  // Runs the session handshake through the relay and builds this phone's half of the session.
  SessionHandshakeAccept openSession(const PeerPublicIdentity& host, Date now);

  // Seals the payload, sends it as an "envelope" packet with a request id and opens the replies.
  std::vector<RemoteApplicationPayload> request(const RemoteApplicationPayload& payload, Date now);

  // The next live push ("envelope_batch" without request id), opened; empty when none came.
  std::vector<RemoteApplicationPayload> nextPush(
      Date now, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::vector<RemoteApplicationPayload> openAll(const std::vector<EncryptedSessionEnvelope>& list,
                                                Date now);

  RelayPhoneLink link_;
};

}  // namespace quillane
