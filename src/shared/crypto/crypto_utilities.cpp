#include "shared/crypto/crypto_utilities.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <initializer_list>

#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/crypto/secure_random.h"

namespace quillane {
namespace {

// Joins the parts with "|" between neighbours, after a leading label that carries its own
// closing byte.
std::string labelled(std::string_view label, std::initializer_list<std::string_view> fields) {
  std::string out(label);
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += '|';
    out += field;
    first = false;
  }
  return out;
}

// The millisecond form that dates take inside MACed bytes. A date without one has no bytes to
// prove, so the proof is refused.
std::string proofMilliseconds(Date date) {
  auto millis = roundedMilliseconds(date);
  if (!millis) throw QuillaneCryptoError::pairingAuthenticationFailed();
  return std::to_string(*millis);
}

// White space and line breaks as the phone trims them from a typed code: the separator
// categories (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isTrimmedWhiteSpace(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string normalisedPairingCode(std::string_view code) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && isTrimmedWhiteSpace(text.char32At(start))) {
    start = text.moveIndex32(start, 1);
  }
  while (end > start) {
    int32_t previous = text.moveIndex32(end, -1);
    if (!isTrimmedWhiteSpace(text.char32At(previous))) break;
    end = previous;
  }
  icu::UnicodeString trimmed(text, start, end - start);
  std::string out;
  trimmed.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string hmacBase64(ByteView key, std::string_view message) {
  Sha256Digest mac = hmacSha256(key, asBytes(message));
  return base64Encode(ByteView(mac));
}

}  // namespace

std::string CryptoUtilities::sha256Hex(ByteView bytes) {
  Sha256Digest digest = sha256(bytes);
  return hexEncode(ByteView(digest));
}

std::string CryptoUtilities::sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

std::string CryptoUtilities::computeIdentityFingerprint(std::string_view signingPublicKeyBase64,
                                                        std::string_view agreementPublicKeyBase64) {
  std::string input =
      labelled(domain_labels::fingerprint, {signingPublicKeyBase64, agreementPublicKeyBase64});
  Sha256Digest digest = sha256(asBytes(input));
  return fingerprintText(ByteView(digest));
}

std::string CryptoUtilities::computeSessionTranscriptHash(
    std::string_view sessionId, std::string_view clientDeviceId, std::string_view hostDeviceId,
    std::string_view clientSigningPublicKeyBase64, std::string_view hostSigningPublicKeyBase64,
    std::string_view clientEphemeralPublicKeyBase64, std::string_view hostEphemeralPublicKeyBase64,
    std::string_view clientNonceBase64, std::string_view hostNonceBase64) {
  // The transcript label has no closing "|": it is the first of the joined fields.
  std::string joined = labelled(
      "", {domain_labels::transcript, sessionId, clientDeviceId, hostDeviceId,
           clientSigningPublicKeyBase64, hostSigningPublicKeyBase64, clientEphemeralPublicKeyBase64,
           hostEphemeralPublicKeyBase64, clientNonceBase64, hostNonceBase64});
  return sha256Hex(joined);
}

bool CryptoUtilities::constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqualBytes(asBytes(a), asBytes(b));
}

void CryptoUtilities::verifyEd25519Signature(std::string_view publicKeyBase64, ByteView message,
                                             std::string_view signatureBase64) {
  auto keyBytes = base64Decode(publicKeyBase64);
  if (!keyBytes) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  auto signature = base64Decode(signatureBase64);
  if (!signature) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  auto key = Ed25519PublicKey::fromRaw(*keyBytes);
  if (!key) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  if (!key->isValidSignature(*signature, message)) {
    throw QuillaneCryptoError::signatureVerificationFailed();
  }
}

Bytes CryptoUtilities::derivePairingKeyData(std::string_view tokenId,
                                            std::string_view oneTimeCode) {
  std::string keyMaterial = normalisedPairingCode(oneTimeCode);
  std::string salt = std::string(domain_labels::pairingSalt) + std::string(tokenId);
  return hkdfSha256(asBytes(keyMaterial), asBytes(salt), asBytes(domain_labels::pairingKey), 32);
}

std::string CryptoUtilities::computeClientPairingHMAC(std::string_view tokenId,
                                                      ByteView pairingKeyData,
                                                      const PeerPublicIdentity& clientIdentity,
                                                      Date timestamp) {
  std::string millis = proofMilliseconds(timestamp);
  std::string message = labelled(
      domain_labels::clientPairingProof,
      {tokenId, clientIdentity.deviceId, clientIdentity.signingPublicKeyBase64,
       clientIdentity.agreementPublicKeyBase64, clientIdentity.keyFingerprintSHA256, millis});
  return hmacBase64(pairingKeyData, message);
}

std::string CryptoUtilities::computeClientPairingHMAC(std::string_view tokenId,
                                                      std::string_view oneTimeCode,
                                                      const PeerPublicIdentity& clientIdentity,
                                                      Date timestamp) {
  Bytes key = derivePairingKeyData(tokenId, oneTimeCode);
  return computeClientPairingHMAC(tokenId, ByteView(key), clientIdentity, timestamp);
}

Bytes CryptoUtilities::canonicalPairingRequestBytes(std::string_view tokenId,
                                                    std::string_view pairingAuthHMACBase64,
                                                    const PeerPublicIdentity& clientIdentity,
                                                    Date timestamp) {
  std::string millis = proofMilliseconds(timestamp);
  return toBytes(
      labelled(domain_labels::pairingRequest,
               {tokenId, pairingAuthHMACBase64, clientIdentity.deviceId,
                clientIdentity.signingPublicKeyBase64, clientIdentity.agreementPublicKeyBase64,
                clientIdentity.keyFingerprintSHA256, millis}));
}

std::string CryptoUtilities::computeHostPairingHMAC(
    std::string_view tokenId, ByteView pairingKeyData, std::string_view clientDeviceId,
    const PeerPublicIdentity& hostIdentity, std::string_view relayChannelId,
    std::string_view encryptedRelaySecretBase64, Date timestamp) {
  std::string millis = proofMilliseconds(timestamp);
  std::string message =
      labelled(domain_labels::hostPairingProof,
               {tokenId, clientDeviceId, hostIdentity.deviceId, hostIdentity.signingPublicKeyBase64,
                hostIdentity.agreementPublicKeyBase64, hostIdentity.keyFingerprintSHA256,
                relayChannelId, encryptedRelaySecretBase64, millis});
  return hmacBase64(pairingKeyData, message);
}

std::string CryptoUtilities::computeRelayChannelHMAC(std::string_view channelSecretHex,
                                                     std::string_view channelId,
                                                     std::string_view deviceId,
                                                     std::string_view role,
                                                     std::int64_t timestampMillis) {
  std::string millis = std::to_string(timestampMillis);
  std::string message = labelled(domain_labels::relayLogin, {channelId, deviceId, role, millis});
  Sha256Digest mac = hmacSha256(asBytes(channelSecretHex), asBytes(message));
  return hexEncode(ByteView(mac));
}

Bytes CryptoUtilities::relayWrapKey(ByteView sharedSecret, ByteView pairingKeyData,
                                    std::string_view tokenId) {
  std::string info = std::string(domain_labels::relayWrapKey) + std::string(tokenId);
  return hkdfSha256(sharedSecret, pairingKeyData, asBytes(info), 32);
}

std::string CryptoUtilities::relayWrapAssociatedData(std::string_view tokenId) {
  return std::string(domain_labels::relayWrapData) + std::string(tokenId);
}

std::string CryptoUtilities::sealRelaySecretForPairing(
    std::string_view relaySecretHex, std::string_view tokenId, ByteView pairingKeyData,
    const X25519PrivateKey& hostAgreementPrivateKey,
    std::string_view clientAgreementPublicKeyBase64) {
  auto clientKeyBytes = base64Decode(clientAgreementPublicKeyBase64);
  if (!clientKeyBytes) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  auto clientKey = X25519PublicKey::fromRaw(*clientKeyBytes);
  if (!clientKey) throw QuillaneCryptoError::invalidBase64KeyMaterial();

  Bytes sharedSecret = hostAgreementPrivateKey.sharedSecret(*clientKey);
  Bytes key = relayWrapKey(sharedSecret, pairingKeyData, tokenId);
  std::string associatedData = relayWrapAssociatedData(tokenId);

  Bytes nonce = secureRandomBytes(12);
  ChaChaPolySealed sealed =
      chaChaPolySeal(key, nonce, asBytes(relaySecretHex), asBytes(associatedData));

  Bytes combined = std::move(nonce);
  combined.insert(combined.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  combined.insert(combined.end(), sealed.tag.begin(), sealed.tag.end());
  return base64Encode(ByteView(combined));
}

std::string CryptoUtilities::randomNonceBase64(std::size_t byteCount) {
  return base64Encode(ByteView(secureRandomBytes(byteCount)));
}

std::string CryptoUtilities::randomHex(std::size_t byteCount) {
  return hexEncode(ByteView(secureRandomBytes(byteCount)));
}

}  // namespace quillane
