#include "shared/records/peer_public_identity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::sampleIdentity;

TEST(PeerPublicIdentity, JsonKeysAreTheSevenMemberNames) {
  EXPECT_EQ(samples::encodedKeys(sampleIdentity(), DateForm::wireMillis),
            (std::vector<std::string>{"agreementPublicKeyBase64", "deviceId", "deviceName",
                                      "keyFingerprintSHA256", "pairedAt", "role",
                                      "signingPublicKeyBase64"}));
}

TEST(PeerPublicIdentity, OneIdentityInTheThreeDateForms) {
  const auto identity = sampleIdentity();
  struct Case {
    DateForm form;
    Json pairedAt;
    double tolerance;  // seconds
  } cases[] = {
      // Packets: milliseconds since 1970.
      {DateForm::wireMillis, Json(1765862201250), 0.001},
      // The paired-devices file: seconds since 2001.
      {DateForm::storeSeconds, Json(787555001.25), 0.001},
      // A printed pairing challenge: ISO-8601 text to the whole second.
      {DateForm::iso8601, Json("2025-12-16T05:16:41Z"), 1.0},
  };
  for (const auto& c : cases) {
    Json json = encodeJson(identity, c.form);
    EXPECT_EQ(json["pairedAt"], c.pairedAt) << json.dump();
    EXPECT_EQ(json["role"], "iphone_client");

    auto decoded = decodeJsonText<PeerPublicIdentity>(dumpCompact(json), c.form);
    EXPECT_LT(std::fabs(decoded.pairedAt - identity.pairedAt), c.tolerance) << json.dump();
    decoded.pairedAt = identity.pairedAt;
    EXPECT_EQ(decoded, identity);
  }
}

TEST(PeerPublicIdentity, ReadingTakesTheLenientRoleAndWritesItBackCanonically) {
  auto json = encodeJson(sampleIdentity(), DateForm::wireMillis);
  json["role"] = "MacCompanion";
  auto decoded = decodeJson<PeerPublicIdentity>(json, DateForm::wireMillis);
  EXPECT_EQ(decoded.role, PeerRole::macCompanion);
  EXPECT_EQ(encodeJson(decoded, DateForm::wireMillis)["role"], "mac_companion");
}

TEST(PeerPublicIdentity, ABadRoleNamesItsPlaceAndTheLoweredText) {
  auto json = encodeJson(sampleIdentity(), DateForm::wireMillis);
  json["role"] = "Mac Companion";
  try {
    decodeJson<PeerPublicIdentity>(json, DateForm::wireMillis);
    FAIL() << "decoded";
  } catch (const DecodingError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("\"role\""), std::string::npos) << text;
    EXPECT_TRUE(
        text.ends_with("Cannot initialize PeerRole from invalid String value mac companion"))
        << text;
  }
}

TEST(PeerPublicIdentity, RefusesMissingKeysAndWrongTypes) {
  samples::expectEveryEncodedKeyRequired(sampleIdentity(), DateForm::wireMillis);
  samples::expectEveryEncodedKeyRequired(sampleIdentity(), DateForm::iso8601);

  struct Case {
    DateForm form;
    const char* key;
    Json value;
  } cases[] = {
      {DateForm::wireMillis, "deviceId", 42},
      {DateForm::wireMillis, "role", 0},
      {DateForm::wireMillis, "pairedAt", "2025-12-16T05:16:41Z"},
      {DateForm::storeSeconds, "pairedAt", "787555001"},
      {DateForm::iso8601, "pairedAt", 1765862201250},
      {DateForm::iso8601, "pairedAt", "16 Dec 2025"},
  };
  for (const auto& c : cases) {
    auto json = encodeJson(sampleIdentity(), c.form);
    json[c.key] = c.value;
    EXPECT_THROW(decodeJson<PeerPublicIdentity>(json, c.form), DecodingError)
        << c.key << " = " << c.value.dump();
  }
}

TEST(PeerPublicIdentity, KeysAreCarriedAsTextAndCheckedByTheirConsumer) {
  // The record keeps the base64 text as given; a trailing line break makes it unreadable to the
  // code that later decodes the key.
  auto identity = sampleIdentity();
  identity.signingPublicKeyBase64 = base64Encode(Bytes(32, 7)) + "\n";
  auto decoded = decodeJsonText<PeerPublicIdentity>(encodeJsonText(identity, DateForm::wireMillis),
                                                    DateForm::wireMillis);
  EXPECT_EQ(decoded.signingPublicKeyBase64, identity.signingPublicKeyBase64);
  EXPECT_FALSE(base64Decode(decoded.signingPublicKeyBase64));
}

}  // namespace
}  // namespace quillane
