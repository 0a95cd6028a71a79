#include "phone/pairing/phone_pairing.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "test_support/thrown_crypto_error_case.h"

namespace quillane {
namespace {

using Case = QuillaneCryptoError::Case;

using testing_support::thrownCryptoErrorCase;

DeviceKeyPairMaterial newIdentity(std::string id, PeerRole role) {
  return DeviceKeyPairMaterial(id, "Device " + id, role, Ed25519PrivateKey::generate(),
                               X25519PrivateKey::generate(),
                               Date::fromSecondsSince1970(1'690'000'000));
}

class PhonePairingTest : public ::testing::Test {
 protected:
  DeviceKeyPairMaterial phone = newIdentity("PHONE-1", PeerRole::iphoneClient);
  DeviceKeyPairMaterial host = newIdentity("MAC-1", PeerRole::macCompanion);
  std::string tokenId = "pair-3f0c";
  std::string code = "K7PM-4QRT";
  Date now = Date::fromMillisecondsSince1970(1'700'000'000'250);
  std::string secretHex = CryptoUtilities::randomHex(32);

  // The host's answer as its pairing manager builds it.
  PairingResponsePayload hostAnswer(std::string_view wrappedForCode) {
    Bytes key = CryptoUtilities::derivePairingKeyData(tokenId, wrappedForCode);
    PairingResponsePayload response;
    response.accepted = true;
    response.hostIdentity = host.publicIdentity();
    response.relayChannelId = "ch-77";
    response.encryptedRelaySecretBase64 = CryptoUtilities::sealRelaySecretForPairing(
        secretHex, tokenId, key, host.agreementPrivateKey(),
        phone.publicIdentity().agreementPublicKeyBase64);
    response.timestamp = now;
    response.hostPairingHMACBase64 = CryptoUtilities::computeHostPairingHMAC(
        tokenId, key, phone.deviceId(), *response.hostIdentity, *response.relayChannelId,
        *response.encryptedRelaySecretBase64, now);
    return response;
  }
};

TEST_F(PhonePairingTest, RequestCarriesTheProofOfTheNormalisedCodeAndNothingSecret) {
  PeerPublicIdentity identity = phone.publicIdentity();
  PairingRequestPayload request = PhonePairing::makeRequest(tokenId, code, identity, now, "sig");
  EXPECT_EQ(request.tokenId, tokenId);
  EXPECT_EQ(request.clientIdentity, identity);
  EXPECT_EQ(request.timestamp, now);
  EXPECT_EQ(request.clientSignatureBase64, "sig");
  EXPECT_EQ(request.pairingAuthHMACBase64,
            CryptoUtilities::computeClientPairingHMAC(
                tokenId, CryptoUtilities::derivePairingKeyData(tokenId, code), identity, now));
  EXPECT_EQ(PhonePairing::makeRequest(tokenId, "  k7pm-4qrt\n", identity, now, "sig"), request);
  EXPECT_NE(
      PhonePairing::makeRequest(tokenId, code, identity, now + 0.001, "sig").pairingAuthHMACBase64,
      request.pairingAuthHMACBase64);

  std::string json = encodeJsonText(request, DateForm::wireMillis);
  EXPECT_EQ(json.find("K7PM"), std::string::npos);
}

TEST_F(PhonePairingTest, SignedRequestMatchesTheHostsCanonicalBytes) {
  PairingRequestPayload request = PhonePairing::makeSignedRequest(phone, tokenId, code, now);
  Bytes phoneBytes = PhonePairing::canonicalRequestBytes(tokenId, request.pairingAuthHMACBase64,
                                                         request.clientIdentity, now);
  EXPECT_EQ(phoneBytes, SingleUsePairingManager::canonicalBytesForPairingRequest(
                            tokenId, request.pairingAuthHMACBase64, request.clientIdentity, now));
  EXPECT_NO_THROW(CryptoUtilities::verifyEd25519Signature(
      request.clientIdentity.signingPublicKeyBase64, phoneBytes, request.clientSignatureBase64));

  for (double seconds :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e17}) {
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                PhonePairing::makeSignedRequest(phone, tokenId, code,
                                                Date::fromSecondsSince1970(seconds));
              }),
              Case::pairingAuthenticationFailed);
  }
}

TEST_F(PhonePairingTest, RequestRedeemsAtTheHostAndItsAnswerOpensToTheChannelSecret) {
  SingleUsePairingManager manager(3, std::nullopt);
  PairedDeviceRegistry registry;
  registry.setHostRelayChannelProvider([&] {
    return std::optional<PairedDeviceRegistry::RelayCredentials>({"ch-host", secretHex});
  });
  SlidingWindowRateLimiter limiter(10, 60);
  SanitizedAuditLogger audit;

  PairingChallengeDisplay challenge =
      manager.initiateLocalOwnerPairing(host.publicIdentity(), 90, "http://127.0.0.1:1", now);
  PairingRequestPayload request =
      PhonePairing::makeSignedRequest(phone, challenge.tokenId, challenge.oneTimeCode, now);
  PairingResponsePayload response =
      manager.redeemPairingRequest(request, host, registry, limiter, audit, now + 1);

  EXPECT_EQ(
      PhonePairing::openRelaySecretFromPairing(response, challenge.tokenId, challenge.oneTimeCode,
                                               phone, challenge.hostIdentity.keyFingerprintSHA256),
      secretHex);
}

TEST_F(PhonePairingTest, OpensTheWrappedSecretWithOrWithoutAnExpectedFingerprint) {
  PairingResponsePayload response = hostAnswer(code);
  std::string pinned = host.publicIdentity().keyFingerprintSHA256;
  EXPECT_EQ(PhonePairing::openRelaySecretFromPairing(response, tokenId, code, phone), secretHex);
  EXPECT_EQ(
      PhonePairing::openRelaySecretFromPairing(response, tokenId, " k7pm-4qrt ", phone, pinned),
      secretHex);
  EXPECT_EQ(PhonePairing::openRelaySecretFromPairing(response, tokenId, code, phone, ""),
            secretHex);
}

TEST_F(PhonePairingTest, RefusesAnswersThatDoNotProveOrOpen) {
  DeviceKeyPairMaterial otherPhone = newIdentity("PHONE-1", PeerRole::iphoneClient);
  std::string otherFingerprint =
      newIdentity("X", PeerRole::macCompanion).publicIdentity().keyFingerprintSHA256;
  struct Row {
    const char* name;
    std::function<void(PairingResponsePayload&)> change;
    std::string code;
    const DeviceKeyPairMaterial* opener;
    std::optional<std::string> expectedFingerprint;
    Case expected;
  };
  const Row rows[] = {
      {"refused",
       [](auto& r) { r.accepted = false; },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"no host identity",
       [](auto& r) { r.hostIdentity.reset(); },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"no channel",
       [](auto& r) { r.relayChannelId.reset(); },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"no wrapped secret",
       [](auto& r) { r.encryptedRelaySecretBase64.reset(); },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"no host proof",
       [](auto& r) { r.hostPairingHMACBase64.reset(); },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"fingerprint of other keys",
       [&](auto& r) { r.hostIdentity->keyFingerprintSHA256 = otherFingerprint; },
       code,
       &phone,
       {},
       Case::peerFingerprintMismatch},
      {"not the pinned host", [](auto&) {}, code, &phone, otherFingerprint,
       Case::peerFingerprintMismatch},
      {"wrong code", [](auto&) {}, "K7PM-4QRX", &phone, {}, Case::pairingAuthenticationFailed},
      {"other channel",
       [](auto& r) { r.relayChannelId = "ch-78"; },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"timestamp moved",
       [](auto& r) { r.timestamp = r.timestamp + 0.001; },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"timestamp without milliseconds",
       [](auto& r) { r.timestamp = Date::fromSecondsSince1970(std::nan("")); },
       code,
       &phone,
       {},
       Case::pairingAuthenticationFailed},
      {"other phone's key", [](auto&) {}, code, &otherPhone, {}, Case::aeadAuthenticationFailed},
  };
  for (const auto& row : rows) {
    PairingResponsePayload response = hostAnswer(code);
    row.change(response);
    std::optional<std::string_view> expected;
    if (row.expectedFingerprint) expected = *row.expectedFingerprint;
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                PhonePairing::openRelaySecretFromPairing(response, tokenId, row.code, *row.opener,
                                                         expected);
              }),
              row.expected)
        << row.name;
  }
}

TEST_F(PhonePairingTest, UnusableKeyMaterialBehindAValidProofIsInvalidKeyMaterial) {
  // The host proof covers the wrapped text, so these answers carry a matching proof: only the
  // material itself is wrong.
  auto answerWith = [&](std::string wrapped, const PeerPublicIdentity& hostIdentity) {
    Bytes key = CryptoUtilities::derivePairingKeyData(tokenId, code);
    PairingResponsePayload response;
    response.accepted = true;
    response.hostIdentity = hostIdentity;
    response.relayChannelId = "ch-77";
    response.encryptedRelaySecretBase64 = std::move(wrapped);
    response.timestamp = now;
    response.hostPairingHMACBase64 =
        CryptoUtilities::computeHostPairingHMAC(tokenId, key, phone.deviceId(), hostIdentity,
                                                "ch-77", *response.encryptedRelaySecretBase64, now);
    return response;
  };
  PeerPublicIdentity hostIdentity = host.publicIdentity();
  PeerPublicIdentity shortKeyHost = hostIdentity;
  shortKeyHost.agreementPublicKeyBase64 = base64Encode(ByteView(Bytes(31, 5)));
  shortKeyHost.keyFingerprintSHA256 = CryptoUtilities::computeIdentityFingerprint(
      shortKeyHost.signingPublicKeyBase64, shortKeyHost.agreementPublicKeyBase64);
  std::string good = hostAnswer(code).encryptedRelaySecretBase64.value();

  const PairingResponsePayload invalid[] = {
      answerWith(good, shortKeyHost),
      answerWith("not base64", hostIdentity),
      answerWith(base64Encode(ByteView(Bytes(27, 1))), hostIdentity),
  };
  for (const auto& response : invalid) {
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                PhonePairing::openRelaySecretFromPairing(response, tokenId, code, phone);
              }),
              Case::invalidBase64KeyMaterial);
  }

  // A secret that opens but is not UTF-8 is refused like a failed opening.
  Bytes pairingKey = CryptoUtilities::derivePairingKeyData(tokenId, code);
  Bytes wrapKey = CryptoUtilities::relayWrapKey(
      host.agreementPrivateKey().sharedSecret(phone.agreementPrivateKey().publicKey()), pairingKey,
      tokenId);
  Bytes nonce(12, 3);
  const Bytes notText = {0xC3, 0x28, 0x41};
  ChaChaPolySealed sealed = chaChaPolySeal(
      wrapKey, nonce, notText, asBytes(CryptoUtilities::relayWrapAssociatedData(tokenId)));
  Bytes box = nonce;
  box.insert(box.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  box.insert(box.end(), sealed.tag.begin(), sealed.tag.end());
  PairingResponsePayload binary = answerWith(base64Encode(ByteView(box)), hostIdentity);
  EXPECT_EQ(thrownCryptoErrorCase(
                [&] { PhonePairing::openRelaySecretFromPairing(binary, tokenId, code, phone); }),
            Case::aeadAuthenticationFailed);
}

}  // namespace
}  // namespace quillane
