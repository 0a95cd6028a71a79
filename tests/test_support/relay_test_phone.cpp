#include "test_support/relay_test_phone.h"

#include <stdexcept>
#include <utility>

#include "shared/text/uuid.h"

namespace quillane {

RelayTestPhone::RelayTestPhone(const TestRelay& relay, const std::string& channelId,
                               std::optional<std::string> secretHex)
    : link_(relay, channelId, deviceId(), std::move(secretHex)) {}

RelayWirePacket RelayTestPhone::call(RelayWirePacket packet) {
  if (!packet.requestId) packet.requestId = "req-" + Uuid::random().lowerText();
  const auto requestId = packet.requestId;
  link_.send(packet);
  auto answer = link_.reply(requestId);
  if (!answer) throw std::runtime_error("no reply to " + *requestId);
  return *answer;
}

PairingResponsePayload RelayTestPhone::pair(const PairingChallengeDisplay& challenge, Date now) {
  auto answer = call({.kind = "pairing_request", .pairingRequest = pairingRequest(challenge, now)});
  if (!answer.pairingResponse) throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
  return *answer.pairingResponse;
}

SessionHandshakeAccept RelayTestPhone::openSession(const PeerPublicIdentity& host, Date now) {
  auto answer = call({.kind = "handshake_hello", .handshakeHello = makeHello(now)});
  if (!answer.handshakeAccept) throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
  acceptSession(*answer.handshakeAccept, host);
  return *answer.handshakeAccept;
}

std::vector<RemoteApplicationPayload> RelayTestPhone::request(
    const RemoteApplicationPayload& payload, Date now) {
  auto answer = call({.kind = "envelope", .envelope = seal(payload, link_.channelId(), now)});
  if (!answer.envelopes) throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
  return openAll(*answer.envelopes, now);
}

std::vector<RemoteApplicationPayload> RelayTestPhone::nextPush(Date now,
                                                               std::chrono::milliseconds timeout) {
  auto batch = link_.reply(std::nullopt, timeout);
  if (!batch || !batch->envelopes) return {};
  return openAll(*batch->envelopes, now);
}

std::vector<RemoteApplicationPayload> RelayTestPhone::openAll(
    const std::vector<EncryptedSessionEnvelope>& list, Date now) {
  std::vector<RemoteApplicationPayload> payloads;
  for (const auto& envelope : list) payloads.push_back(open(envelope, now));
  return payloads;
}

}  // namespace quillane
