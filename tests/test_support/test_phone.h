#pragma once
// An in-process paired phone for tests: its own identity, the signed pairing request it makes
// from a challenge or a pairing link, its signed session hello, its half of the session built
// from the host's accept, and sealing and opening of envelopes with it.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "phone/pairing/phone_pairing.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/remote_application_payload.h"
#include "shared/records/session_handshake.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"
#include "shared/text/uuid.h"

namespace quillane {

class TestPhone {
 public:
  explicit TestPhone(std::string deviceId = "phone-" + Uuid::random().lowerText(),
                     std::string deviceName = "Test Phone", PeerRole role = PeerRole::iphoneClient)
      : identity_(std::move(deviceId), std::move(deviceName), role, Ed25519PrivateKey::generate(),
                  X25519PrivateKey::generate(), Date::fromSecondsSince1970(1'700'000'000)) {}

  const DeviceKeyPairMaterial& identity() const { return identity_; }
  const std::string& deviceId() const { return identity_.deviceId(); }
  PeerPublicIdentity publicIdentity() const { return identity_.publicIdentity(); }

  // Records this phone as paired, bypassing the single-use challenge.
  void registerWith(PairedDeviceRegistry& registry) const {
    registry.registerPairedDevice(publicIdentity());
  }

  // ---- pairing ----

  // The signed request redeeming a challenge with its one-time code.
  PairingRequestPayload pairingRequest(const std::string& tokenId, const std::string& oneTimeCode,
                                       Date now) const {
    return PhonePairing::makeSignedRequest(identity_, tokenId, oneTimeCode, now);
  }
  PairingRequestPayload pairingRequest(const PairingChallengeDisplay& challenge, Date now) const {
    return pairingRequest(challenge.tokenId, challenge.oneTimeCode, now);
  }
  // From a pairing link the phone has read (`PairingLink::parse`).
  PairingRequestPayload pairingRequest(const LocalOwnerPairingBootstrap& link, Date now) const {
    return pairingRequest(link.tokenId, link.oneTimeCode, now);
  }

  // The relay channel secret the host wrapped for this phone in its answer. Throws on an answer
  // that does not authenticate.
  std::string openRelaySecret(
      const PairingResponsePayload& response, const std::string& tokenId,
      const std::string& oneTimeCode,
      std::optional<std::string_view> expectedHostFingerprint = std::nullopt) const {
    return PhonePairing::openRelaySecretFromPairing(response, tokenId, oneTimeCode, identity_,
                                                    expectedHostFingerprint);
  }

  // ---- session ----

  // A fresh hello signed over the canonical hello bytes. The ephemeral key and nonce are kept
  // for `acceptSession`.
  SessionHandshakeHello makeHello(Date timestamp) {
    SessionHandshakeHello hello = unsignedHello(timestamp);
    hello.signatureBase64 = identity_.sign(canonicalHelloBytes(hello, timestamp));
    return hello;
  }

  // A fresh hello whose signature covers `signedTimestamp` instead of the hello's own
  // timestamp (forms that differ only in how the time was rounded, say).
  SessionHandshakeHello makeHelloSignedOver(Date timestamp, const Bytes& signedBytes) {
    SessionHandshakeHello hello = unsignedHello(timestamp);
    hello.signatureBase64 = identity_.sign(signedBytes);
    return hello;
  }

  // Checks the host's signature over the accept bytes and builds this phone's half of the
  // session from the last hello. Throws on a bad accept.
  std::shared_ptr<E2EESessionContext> acceptSession(const SessionHandshakeAccept& accept,
                                                    const PeerPublicIdentity& host) {
    if (!pendingEphemeralKey_) throw std::logic_error("no hello was made");
    CryptoUtilities::verifyEd25519Signature(host.signingPublicKeyBase64,
                                            canonicalAcceptBytes(accept), accept.signatureBase64);
    session_ = std::make_shared<E2EESessionContext>(
        accept.sessionId, identity_, host, *pendingEphemeralKey_,
        accept.ephemeralHostAgreementPubBase64, pendingNonceBase64_, accept.hostNonceBase64,
        std::optional<std::string>(accept.transcriptHashHex), accept.issuedAt, accept.expiresAt);
    return session_;
  }

  const std::shared_ptr<E2EESessionContext>& session() const { return session_; }

  EncryptedSessionEnvelope seal(const RemoteApplicationPayload& payload,
                                const std::string& channelId, Date now) {
    return requireSession().sealPayload(payload, channelId, now);
  }
  RemoteApplicationPayload open(const EncryptedSessionEnvelope& envelope, Date now) {
    return requireSession().openEnvelope(envelope, now);
  }

  // The canonical hello bytes, built the way the phone builds them.
  static Bytes canonicalHelloBytes(const SessionHandshakeHello& hello, Date timestamp) {
    std::string text(domain_labels::handshakeHello);
    text += hello.clientDeviceId + "|" + hello.ephemeralClientAgreementPubBase64 + "|" +
            hello.clientNonceBase64 + "|" + std::to_string(*roundedMilliseconds(timestamp));
    return toBytes(text);
  }

 private:
  SessionHandshakeHello unsignedHello(Date timestamp) {
    pendingEphemeralKey_ = X25519PrivateKey::generate();
    pendingNonceBase64_ = CryptoUtilities::randomNonceBase64(16);
    return SessionHandshakeHello{
        .protocolVersion = "2.0.0",
        .clientDeviceId = identity_.deviceId(),
        .ephemeralClientAgreementPubBase64 =
            base64Encode(ByteView(pendingEphemeralKey_->publicKey().raw())),
        .clientNonceBase64 = pendingNonceBase64_,
        .timestamp = timestamp,
    };
  }

  Bytes canonicalAcceptBytes(const SessionHandshakeAccept& accept) const {
    std::string text(domain_labels::handshakeAccept);
    text += accept.sessionId + "|" + accept.hostDeviceId + "|" + identity_.deviceId() + "|" +
            accept.ephemeralHostAgreementPubBase64 + "|" + accept.hostNonceBase64 + "|" +
            accept.transcriptHashHex + "|" + std::to_string(*roundedMilliseconds(accept.issuedAt)) +
            "|" + std::to_string(*roundedMilliseconds(accept.expiresAt));
    return toBytes(text);
  }

  E2EESessionContext& requireSession() {
    if (!session_) throw std::logic_error("no session was accepted");
    return *session_;
  }

  DeviceKeyPairMaterial identity_;
  std::optional<X25519PrivateKey> pendingEphemeralKey_;
  std::string pendingNonceBase64_;
  std::shared_ptr<E2EESessionContext> session_;
};

}  // namespace quillane
