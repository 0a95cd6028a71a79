#include "shared/crypto/crypto_utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "test_support/thrown_crypto_error_case.h"

namespace quillane {
namespace {

using Case = QuillaneCryptoError::Case;

using testing_support::thrownCryptoErrorCase;

PeerPublicIdentity identityOf(const Ed25519PrivateKey& signing, const X25519PrivateKey& agreement,
                              std::string deviceId, PeerRole role) {
  PeerPublicIdentity identity;
  identity.deviceId = std::move(deviceId);
  identity.deviceName = "Device " + identity.deviceId;
  identity.role = role;
  identity.signingPublicKeyBase64 = base64Encode(ByteView(signing.publicKey().raw()));
  identity.agreementPublicKeyBase64 = base64Encode(ByteView(agreement.publicKey().raw()));
  identity.keyFingerprintSHA256 = CryptoUtilities::computeIdentityFingerprint(
      identity.signingPublicKeyBase64, identity.agreementPublicKeyBase64);
  identity.pairedAt = Date::fromSecondsSince1970(1'700'000'000);
  return identity;
}

std::string hmacBase64Of(ByteView key, const std::string& message) {
  Sha256Digest mac = hmacSha256(key, asBytes(message));
  return base64Encode(ByteView(mac));
}

TEST(CryptoUtilitiesTest, Sha256HexIsLowerCaseDigestOfTheUtf8Bytes) {
  EXPECT_EQ(CryptoUtilities::sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CryptoUtilities::sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string text = "Grüße|✓";
  EXPECT_EQ(CryptoUtilities::sha256Hex(text), CryptoUtilities::sha256Hex(asBytes(text)));
}

TEST(CryptoUtilitiesTest, FingerprintHashesTheLabelledKeyTextsAndKeepsHalfTheDigest) {
  std::string signing = "c2lnbmluZy1rZXktdGV4dC1vZi0zMi1ieXRlcy0hIQ==";
  std::string agreement = "YWdyZWVtZW50LWtleS10ZXh0LW9mLTMyLWJ5dGVzIQ==";
  std::string fingerprint = CryptoUtilities::computeIdentityFingerprint(signing, agreement);

  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{4}:){7}[0-9A-F]{4}")))
      << fingerprint;
  std::string digestHex = CryptoUtilities::sha256Hex(std::string(domain_labels::fingerprint) +
                                                     signing + "|" + agreement);
  std::string expected;
  for (int group = 0; group < 8; ++group) {
    if (group > 0) expected += ':';
    for (char c : digestHex.substr(group * 4, 4)) expected += static_cast<char>(std::toupper(c));
  }
  EXPECT_EQ(fingerprint, expected);

  // The texts are hashed, so any change of a text changes the fingerprint, and the two keys
  // are not interchangeable.
  EXPECT_NE(CryptoUtilities::computeIdentityFingerprint(signing + "\n", agreement), fingerprint);
  EXPECT_NE(CryptoUtilities::computeIdentityFingerprint(agreement, signing), fingerprint);
}

TEST(CryptoUtilitiesTest, TranscriptHashJoinsTheLabelAndNineTextsInRoleOrder) {
  std::string hash = CryptoUtilities::computeSessionTranscriptHash("sess-1", "phone", "mac", "cs",
                                                                   "hs", "ce", "he", "cn", "hn");
  EXPECT_EQ(hash, CryptoUtilities::sha256Hex(std::string(domain_labels::transcript) +
                                             "|sess-1|phone|mac|cs|hs|ce|he|cn|hn"));
  EXPECT_NE(hash, CryptoUtilities::computeSessionTranscriptHash("sess-1", "mac", "phone", "hs",
                                                                "cs", "he", "ce", "hn", "cn"));
}

TEST(CryptoUtilitiesTest, ConstantTimeEqualComparesBytesAndLengths) {
  struct Row {
    std::string a, b;
    bool equal;
  };
  const Row rows[] = {
      {"", "", true},        {"abc", "abc", true},  {"abc", "abcd", false},    {"abc", "ab", false},
      {"xbc", "abc", false}, {"abx", "abc", false}, {"é", "e\xCC\x81", false},  // same look, other
                                                                                // bytes
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CryptoUtilities::constantTimeEqual(row.a, row.b), row.equal) << row.a << "/" << row.b;
  }
}

TEST(CryptoUtilitiesTest, Ed25519VerificationSeparatesBadKeyMaterialFromBadSignatures) {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  std::string publicKey = base64Encode(ByteView(key.publicKey().raw()));
  Bytes message = toBytes("hello|phone|1700000000000");
  std::string signature = base64Encode(ByteView(key.sign(message)));

  EXPECT_NO_THROW(CryptoUtilities::verifyEd25519Signature(publicKey, message, signature));

  Bytes otherMessage = toBytes("hello|phone|1700000000001");
  std::string otherKey = base64Encode(ByteView(Ed25519PrivateKey::generate().publicKey().raw()));
  const auto publicRaw = key.publicKey().raw();
  Bytes shortKey(publicRaw.begin(), publicRaw.end() - 1);
  Bytes shortSignature = *base64Decode(signature);
  shortSignature.pop_back();

  struct Row {
    const char* name;
    std::string key;
    Bytes message;
    std::string signature;
    Case expected;
  };
  const Row rows[] = {
      {"other message", publicKey, otherMessage, signature, Case::signatureVerificationFailed},
      {"other key", otherKey, message, signature, Case::signatureVerificationFailed},
      {"63-byte signature", publicKey, message, base64Encode(ByteView(shortSignature)),
       Case::signatureVerificationFailed},
      {"31-byte key", base64Encode(ByteView(shortKey)), message, signature,
       Case::invalidBase64KeyMaterial},
      {"key with a line break", publicKey + "\n", message, signature,
       Case::invalidBase64KeyMaterial},
      {"signature not base64", publicKey, message, "!" + signature.substr(1),
       Case::invalidBase64KeyMaterial},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                CryptoUtilities::verifyEd25519Signature(row.key, row.message, row.signature);
              }),
              row.expected)
        << row.name;
  }
}

TEST(CryptoUtilitiesTest, PairingKeyNormalisesOnlyTheCodesOutsideAndCase) {
  Bytes reference = CryptoUtilities::derivePairingKeyData("pair-1", "ABCD-EF23");
  ASSERT_EQ(reference.size(), 32u);
  std::string salt = std::string(domain_labels::pairingSalt) + "pair-1";
  EXPECT_EQ(reference, hkdfSha256(asBytes("ABCD-EF23"), asBytes(salt),
                                  asBytes(domain_labels::pairingKey), 32));

  for (std::string typed : {"abcd-ef23", "  ABCD-EF23\n", "\tabcd-EF23\r\n",
                            "\u00A0abcd-ef23\u2028", "\u3000ABCD-EF23\u0085"}) {
    EXPECT_EQ(CryptoUtilities::derivePairingKeyData("pair-1", typed), reference) << typed;
  }
  for (std::string other : {"ABCDEF23", "ABCD EF23", "ABCD-EF23.", "\u200BABCD-EF23"}) {
    EXPECT_NE(CryptoUtilities::derivePairingKeyData("pair-1", other), reference) << other;
  }
  EXPECT_NE(CryptoUtilities::derivePairingKeyData("pair-2", "ABCD-EF23"), reference);
  // Upper-casing is the full Unicode mapping.
  EXPECT_EQ(CryptoUtilities::derivePairingKeyData("pair-1", "straße"),
            CryptoUtilities::derivePairingKeyData("pair-1", "STRASSE"));
}

class PairingProofTest : public ::testing::Test {
 protected:
  Bytes pairingKey = CryptoUtilities::derivePairingKeyData("pair-7", "WXYZ-2345");
  Ed25519PrivateKey phoneSigning = Ed25519PrivateKey::generate();
  X25519PrivateKey phoneAgreement = X25519PrivateKey::generate();
  Ed25519PrivateKey hostSigning = Ed25519PrivateKey::generate();
  X25519PrivateKey hostAgreement = X25519PrivateKey::generate();
  PeerPublicIdentity phone =
      identityOf(phoneSigning, phoneAgreement, "phone-1", PeerRole::iphoneClient);
  PeerPublicIdentity host = identityOf(hostSigning, hostAgreement, "MAC-1", PeerRole::macCompanion);
  Date at = Date::fromMillisecondsSince1970(1'700'000'123'456);
};

TEST_F(PairingProofTest, ClientProofCoversTokenKeysFingerprintAndMilliseconds) {
  std::string proof = CryptoUtilities::computeClientPairingHMAC("pair-7", pairingKey, phone, at);
  EXPECT_EQ(proof, hmacBase64Of(pairingKey, std::string(domain_labels::clientPairingProof) +
                                                "pair-7|phone-1|" + phone.signingPublicKeyBase64 +
                                                "|" + phone.agreementPublicKeyBase64 + "|" +
                                                phone.keyFingerprintSHA256 + "|1700000123456"));
  EXPECT_EQ(proof.size(), 44u);
  EXPECT_EQ(CryptoUtilities::computeClientPairingHMAC("pair-7", " wxyz-2345 ", phone, at), proof);

  PeerPublicIdentity renamed = phone;
  renamed.deviceName = "Another name";
  renamed.role = PeerRole::androidClient;
  renamed.pairedAt = at + 3600;
  EXPECT_EQ(CryptoUtilities::computeClientPairingHMAC("pair-7", pairingKey, renamed, at), proof);
  EXPECT_NE(CryptoUtilities::computeClientPairingHMAC("pair-7", pairingKey, phone, at + 0.001),
            proof);
  // A date read back from milliseconds a hair off the whole value still proves the same.
  EXPECT_EQ(CryptoUtilities::computeClientPairingHMAC(
                "pair-7", pairingKey, phone, Date::fromSecondsSince1970(1'700'000'123.456)),
            proof);
}

TEST_F(PairingProofTest, HostProofCoversTheChannelTheWrappedSecretAndMilliseconds) {
  std::string proof = CryptoUtilities::computeHostPairingHMAC("pair-7", pairingKey, "phone-1", host,
                                                              "ch-1", "c2VjcmV0", at);
  EXPECT_EQ(proof,
            hmacBase64Of(pairingKey,
                         std::string(domain_labels::hostPairingProof) + "pair-7|phone-1|MAC-1|" +
                             host.signingPublicKeyBase64 + "|" + host.agreementPublicKeyBase64 +
                             "|" + host.keyFingerprintSHA256 + "|ch-1|c2VjcmV0|1700000123456"));
  PeerPublicIdentity renamed = host;
  renamed.deviceName = "Renamed";
  EXPECT_EQ(CryptoUtilities::computeHostPairingHMAC("pair-7", pairingKey, "phone-1", renamed,
                                                    "ch-1", "c2VjcmV0", at),
            proof);
  EXPECT_NE(CryptoUtilities::computeHostPairingHMAC("pair-7", pairingKey, "phone-1", host, "ch-1",
                                                    "c2VjcmV0", at - 0.001),
            proof);
  EXPECT_NE(CryptoUtilities::computeHostPairingHMAC("pair-7", pairingKey, "phone-2", host, "ch-1",
                                                    "c2VjcmV0", at),
            proof);
}

TEST_F(PairingProofTest, ProofsRefuseDatesWithoutAMillisecondForm) {
  const double unrepresentable[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), 1e16, -1e16};
  for (double seconds : unrepresentable) {
    Date date = Date::fromSecondsSince1970(seconds);
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                CryptoUtilities::computeClientPairingHMAC("pair-7", pairingKey, phone, date);
              }),
              Case::pairingAuthenticationFailed)
        << seconds;
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                CryptoUtilities::computeHostPairingHMAC("pair-7", pairingKey, "phone-1", host,
                                                        "ch-1", "x", date);
              }),
              Case::pairingAuthenticationFailed)
        << seconds;
  }
  // Dates before 1970 have a signed form and prove normally.
  EXPECT_NO_THROW(CryptoUtilities::computeClientPairingHMAC("pair-7", pairingKey, phone,
                                                            Date::fromSecondsSince1970(-1.5)));
}

TEST(CryptoUtilitiesTest, RelayLoginProofIsKeyedWithTheSecretText) {
  std::string secret(64, 'a');
  std::string proof =
      CryptoUtilities::computeRelayChannelHMAC(secret, "ch-1", "MAC-1", "mac_companion", -42);
  Sha256Digest mac = hmacSha256(asBytes(secret), asBytes(std::string(domain_labels::relayLogin) +
                                                         "ch-1|MAC-1|mac_companion|-42"));
  EXPECT_EQ(proof, hexEncode(ByteView(mac)));
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_NE(CryptoUtilities::computeRelayChannelHMAC(std::string(64, 'A'), "ch-1", "MAC-1",
                                                     "mac_companion", -42),
            proof);
  EXPECT_NO_THROW(CryptoUtilities::computeRelayChannelHMAC(
      secret, "c", "d", "r", std::numeric_limits<std::int64_t>::min()));
}

TEST_F(PairingProofTest, SealedRelaySecretOpensWithThePhonesKeyAndIsFreshEachTime) {
  std::string secretHex = CryptoUtilities::randomHex(32);
  std::string sealed = CryptoUtilities::sealRelaySecretForPairing(
      secretHex, "pair-7", pairingKey, hostAgreement, phone.agreementPublicKeyBase64);
  EXPECT_EQ(sealed.size(), 124u);
  EXPECT_NE(CryptoUtilities::sealRelaySecretForPairing(
                secretHex, "pair-7", pairingKey, hostAgreement, phone.agreementPublicKeyBase64),
            sealed);

  Bytes combined = *base64Decode(sealed);
  ASSERT_EQ(combined.size(), 92u);
  Bytes shared = phoneAgreement.sharedSecret(hostAgreement.publicKey());
  Bytes key = hkdfSha256(shared, pairingKey,
                         asBytes(std::string(domain_labels::relayWrapKey) + "pair-7"), 32);
  std::string aad = std::string(domain_labels::relayWrapData) + "pair-7";
  ByteView all(combined);
  auto opened = chaChaPolyOpen(key, all.first(12), all.subspan(12, 64), all.last(16), asBytes(aad));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(toString(*opened), secretHex);
  // Bound to the token id.
  std::string otherAad = std::string(domain_labels::relayWrapData) + "pair-8";
  EXPECT_FALSE(
      chaChaPolyOpen(key, all.first(12), all.subspan(12, 64), all.last(16), asBytes(otherAad)));
}

TEST_F(PairingProofTest, SealingRefusesAnUnusablePhoneKey) {
  Bytes shortKey(31, 7);
  for (std::string key : {std::string("not base64!"), base64Encode(ByteView(shortKey)),
                          phone.agreementPublicKeyBase64 + " "}) {
    EXPECT_EQ(thrownCryptoErrorCase([&] {
                CryptoUtilities::sealRelaySecretForPairing("00", "pair-7", pairingKey,
                                                           hostAgreement, key);
              }),
              Case::invalidBase64KeyMaterial)
        << key;
  }
  // A low-order point gives an all-zero agreement: the primitive's own failure passes through.
  Bytes zeroPoint(32, 0);
  EXPECT_THROW(CryptoUtilities::sealRelaySecretForPairing("00", "pair-7", pairingKey, hostAgreement,
                                                          base64Encode(ByteView(zeroPoint))),
               CryptoPrimitiveFailure);
}

TEST(CryptoUtilitiesTest, RandomValuesHaveTheAskedSizeAndDiffer) {
  std::string nonce = CryptoUtilities::randomNonceBase64(16);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(base64Decode(nonce)->size(), 16u);
  EXPECT_NE(CryptoUtilities::randomNonceBase64(16), nonce);

  std::string secret = CryptoUtilities::randomHex(32);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_NE(CryptoUtilities::randomHex(32), secret);

  EXPECT_EQ(CryptoUtilities::randomNonceBase64(0), "");
  EXPECT_EQ(CryptoUtilities::randomHex(0), "");
}

}  // namespace
}  // namespace quillane
