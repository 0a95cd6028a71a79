#pragma once
// A phone's session with an in-process daemon, opened as a phone opens it: a signed hello to
// the coordinator, and the phone's end of the session from its accept.
#include <memory>

#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/e2ee_session_context.h"

namespace quillane {

inline std::shared_ptr<E2EESessionContext> openBenchPhoneSession(
    MacCompanionCoordinator& coordinator, const DeviceKeyPairMaterial& phone, Date now) {
  X25519PrivateKey ephemeral = X25519PrivateKey::generate();
  SessionHandshakeHello hello{
      .protocolVersion = "2.0.0",
      .clientDeviceId = phone.deviceId(),
      .ephemeralClientAgreementPubBase64 = base64Encode(ByteView(ephemeral.publicKey().raw())),
      .clientNonceBase64 = CryptoUtilities::randomNonceBase64(16),
      .timestamp = now,
  };
  hello.signatureBase64 = phone.sign(*EncryptedSessionTable::canonicalBytesForSessionHello(
      hello.clientDeviceId, hello.ephemeralClientAgreementPubBase64, hello.clientNonceBase64,
      hello.timestamp));
  const SessionHandshakeAccept accept = coordinator.handleSessionHandshake(hello, 900, now);
  return std::make_shared<E2EESessionContext>(
      accept.sessionId, phone, coordinator.hostIdentity().publicIdentity(), ephemeral,
      accept.ephemeralHostAgreementPubBase64, hello.clientNonceBase64, accept.hostNonceBase64,
      accept.transcriptHashHex, accept.issuedAt, accept.expiresAt);
}

}  // namespace quillane
