#include "phone/pairing/phone_pairing.h"

#include <unicode/ustring.h>

#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"

namespace quillane {
namespace {

bool isValidUtf8(ByteView bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()),
                static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

}  // namespace

PairingRequestPayload PhonePairing::makeRequest(std::string_view tokenId,
                                                std::string_view oneTimeCode,
                                                const PeerPublicIdentity& clientIdentity,
                                                Date timestamp, std::string clientSignatureBase64) {
  PairingRequestPayload request;
  request.tokenId = std::string(tokenId);
  request.pairingAuthHMACBase64 =
      CryptoUtilities::computeClientPairingHMAC(tokenId, oneTimeCode, clientIdentity, timestamp);
  request.clientIdentity = clientIdentity;
  request.timestamp = timestamp;
  request.clientSignatureBase64 = std::move(clientSignatureBase64);
  return request;
}

Bytes PhonePairing::canonicalRequestBytes(std::string_view tokenId,
                                          std::string_view pairingAuthHMACBase64,
                                          const PeerPublicIdentity& clientIdentity,
                                          Date timestamp) {
  return CryptoUtilities::canonicalPairingRequestBytes(tokenId, pairingAuthHMACBase64,
                                                       clientIdentity, timestamp);
}

PairingRequestPayload PhonePairing::makeSignedRequest(const Ed25519PrivateKey& signingKey,
                                                      const PeerPublicIdentity& clientIdentity,
                                                      std::string_view tokenId,
                                                      std::string_view oneTimeCode,
                                                      Date timestamp) {
  PairingRequestPayload request = makeRequest(tokenId, oneTimeCode, clientIdentity, timestamp, "");
  Bytes signedBytes =
      canonicalRequestBytes(tokenId, request.pairingAuthHMACBase64, clientIdentity, timestamp);
  request.clientSignatureBase64 = base64Encode(ByteView(signingKey.sign(signedBytes)));
  return request;
}

PairingRequestPayload PhonePairing::makeSignedRequest(const DeviceKeyPairMaterial& phone,
                                                      std::string_view tokenId,
                                                      std::string_view oneTimeCode,
                                                      Date timestamp) {
  return makeSignedRequest(phone.signingPrivateKey(), phone.publicIdentity(), tokenId, oneTimeCode,
                           timestamp);
}

std::string PhonePairing::openRelaySecretFromPairing(
    const PairingResponsePayload& response, std::string_view tokenId, std::string_view oneTimeCode,
    const DeviceKeyPairMaterial& clientIdentity,
    std::optional<std::string_view> expectedHostFingerprint) {
  if (!response.accepted) throw QuillaneCryptoError::pairingAuthenticationFailed();
  if (!response.hostIdentity || !response.relayChannelId || !response.encryptedRelaySecretBase64 ||
      !response.hostPairingHMACBase64) {
    throw QuillaneCryptoError::pairingAuthenticationFailed();
  }
  const PeerPublicIdentity& host = *response.hostIdentity;

  std::string recomputed = CryptoUtilities::computeIdentityFingerprint(
      host.signingPublicKeyBase64, host.agreementPublicKeyBase64);
  if (!CryptoUtilities::constantTimeEqual(recomputed, host.keyFingerprintSHA256)) {
    throw QuillaneCryptoError::peerFingerprintMismatch();
  }
  if (expectedHostFingerprint && !expectedHostFingerprint->empty() &&
      !CryptoUtilities::constantTimeEqual(*expectedHostFingerprint, host.keyFingerprintSHA256)) {
    throw QuillaneCryptoError::peerFingerprintMismatch();
  }

  Bytes pairingKey = CryptoUtilities::derivePairingKeyData(tokenId, oneTimeCode);
  std::string expectedProof = CryptoUtilities::computeHostPairingHMAC(
      tokenId, pairingKey, clientIdentity.deviceId(), host, *response.relayChannelId,
      *response.encryptedRelaySecretBase64, response.timestamp);
  if (!CryptoUtilities::constantTimeEqual(expectedProof, *response.hostPairingHMACBase64)) {
    throw QuillaneCryptoError::pairingAuthenticationFailed();
  }

  auto hostKeyBytes = base64Decode(host.agreementPublicKeyBase64);
  if (!hostKeyBytes) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  auto hostKey = X25519PublicKey::fromRaw(*hostKeyBytes);
  if (!hostKey) throw QuillaneCryptoError::invalidBase64KeyMaterial();

  auto combined = base64Decode(*response.encryptedRelaySecretBase64);
  if (!combined || combined->size() < 12 + 16) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }

  Bytes sharedSecret = clientIdentity.agreementPrivateKey().sharedSecret(*hostKey);
  Bytes key = CryptoUtilities::relayWrapKey(sharedSecret, pairingKey, tokenId);
  std::string associatedData = CryptoUtilities::relayWrapAssociatedData(tokenId);

  ByteView box(*combined);
  auto opened = chaChaPolyOpen(key, box.first(12), box.subspan(12, box.size() - 12 - 16),
                               box.last(16), asBytes(associatedData));
  if (!opened || !isValidUtf8(*opened)) throw QuillaneCryptoError::aeadAuthenticationFailed();
  return toString(*opened);
}

}  // namespace quillane
