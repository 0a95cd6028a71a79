#include "shared/records/pairing_records.h"

#include <gtest/gtest.h>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using namespace samples;

template <class T>
T roundTrip(const T& value, DateForm form) {
  return decodeJsonText<T>(encodeJsonText(value, form), form);
}

PairingChallengeDisplay sampleDisplay() {
  return {"pair-7C2E5B1A-0D3F-4E6A-9B8C-1F2E3D4C5B6A", "K7QF-2M9X",
          sampleIdentity(PeerRole::macCompanion), sampleDate(90), "http://127.0.0.1:48721"};
}

LocalOwnerPairingBootstrap sampleBootstrap() {
  return {"http://127.0.0.1:48721", "pair-7C2E5B1A-0D3F-4E6A-9B8C-1F2E3D4C5B6A", "K7QF-2M9X",
          "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF", sampleDate(90)};
}

RemotePairingInvite sampleInvite() {
  return {"quillane-remote://pair?v=1&tok=pair-1", "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF",
          sampleDate(90)};
}

TEST(PairingRequestPayload, JsonRoundTripWithTheIdentityNested) {
  auto json = encodeJson(samplePairingRequest(), DateForm::wireMillis);
  EXPECT_EQ(encodedKeys(samplePairingRequest(), DateForm::wireMillis),
            (std::vector<std::string>{"clientIdentity", "clientSignatureBase64",
                                      "pairingAuthHMACBase64", "timestamp", "tokenId"}));
  EXPECT_EQ(json["clientIdentity"]["role"], "iphone_client");
  EXPECT_EQ(json["timestamp"], Json(1765862201250));
  EXPECT_EQ(decodeJson<PairingRequestPayload>(json, DateForm::wireMillis), samplePairingRequest());
  expectEveryEncodedKeyRequired(samplePairingRequest(), DateForm::wireMillis);

  json["clientIdentity"].erase("keyFingerprintSHA256");
  EXPECT_THROW(decodeJson<PairingRequestPayload>(json, DateForm::wireMillis), DecodingError);
}

TEST(PairingResponsePayload, EveryPresentMemberIsWritten) {
  // The host's success response leaves only `reason` out.
  EXPECT_EQ(encodedKeys(samplePairingResponse(), DateForm::wireMillis),
            (std::vector<std::string>{"accepted", "encryptedRelaySecretBase64", "hostIdentity",
                                      "hostPairingHMACBase64", "hostSignatureBase64",
                                      "relayChannelId", "timestamp"}));
  EXPECT_EQ(roundTrip(samplePairingResponse(), DateForm::wireMillis), samplePairingResponse());

  auto refused = samplePairingResponse();
  refused.accepted = false;
  refused.reason = "Pairing code expired.";
  EXPECT_EQ(encodedKeys(refused, DateForm::wireMillis).size(), 8u);
  EXPECT_EQ(roundTrip(refused, DateForm::wireMillis), refused);
}

TEST(PairingResponsePayload, OptionalMembersMayBeMissingOrNull) {
  const PairingResponsePayload bare{.accepted = false, .timestamp = sampleDate()};
  for (const char* text : {R"({"accepted":false,"timestamp":1765862201250})",
                           R"({"accepted":false,"timestamp":1765862201250,"reason":null,)"
                           R"("hostIdentity":null,"relayChannelId":null,)"
                           R"("encryptedRelaySecretBase64":null,"hostPairingHMACBase64":null,)"
                           R"("hostSignatureBase64":null})"}) {
    EXPECT_EQ(decodeJsonText<PairingResponsePayload>(text, DateForm::wireMillis), bare) << text;
  }
  EXPECT_EQ(encodeJsonText(bare, DateForm::wireMillis),
            R"({"accepted":false,"timestamp":1765862201250})");
  expectEveryEncodedKeyRequired(bare, DateForm::wireMillis);
}

TEST(PairingResponsePayload, RefusesWrongJsonTypes) {
  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"accepted", 1},         {"accepted", "true"},  {"reason", false},
      {"hostIdentity", "mac"}, {"relayChannelId", 5}, {"timestamp", "2025-12-16T05:16:41Z"},
  };
  for (const auto& c : cases) {
    auto json = encodeJson(samplePairingResponse(), DateForm::wireMillis);
    json[c.key] = c.value;
    EXPECT_THROW(decodeJson<PairingResponsePayload>(json, DateForm::wireMillis), DecodingError)
        << c.key << " = " << c.value.dump();
  }
}

TEST(PairingChallengeDisplay, PrintedFormUsesIsoTextAlsoForTheNestedIdentity) {
  auto json = encodeJson(sampleDisplay(), DateForm::iso8601);
  EXPECT_EQ(json["expiresAt"], "2025-12-16T05:18:11Z");
  EXPECT_EQ(json["hostIdentity"]["pairedAt"], "2025-12-16T05:16:41Z");
  EXPECT_EQ(json["hostIdentity"]["role"], "mac_companion");

  // ISO text keeps whole seconds only.
  auto decoded = decodeJson<PairingChallengeDisplay>(json, DateForm::iso8601);
  EXPECT_EQ(decoded.expiresAt, Date::fromSecondsSince1970(1765862291));
  EXPECT_EQ(decoded.hostIdentity.pairedAt, Date::fromSecondsSince1970(1765862201));
  decoded.expiresAt = sampleDisplay().expiresAt;
  decoded.hostIdentity.pairedAt = sampleDisplay().hostIdentity.pairedAt;
  EXPECT_EQ(decoded, sampleDisplay());

  expectEveryEncodedKeyRequired(sampleDisplay(), DateForm::iso8601);
  json["expiresAt"] = 1765862291000;
  EXPECT_THROW(decodeJson<PairingChallengeDisplay>(json, DateForm::iso8601), DecodingError);
}

TEST(LocalOwnerPairingBootstrap, WithoutRelayMembersOnlyTheFiveRequiredKeys) {
  EXPECT_EQ(encodeJsonText(sampleBootstrap(), DateForm::iso8601),
            R"({"endpoint":"http://127.0.0.1:48721","expiresAt":"2025-12-16T05:18:11Z",)"
            R"("hostFingerprintSHA256":"0123:4567:89AB:CDEF:0123:4567:89AB:CDEF",)"
            R"("oneTimeCode":"K7QF-2M9X","tokenId":"pair-7C2E5B1A-0D3F-4E6A-9B8C-1F2E3D4C5B6A"})");
  expectEveryEncodedKeyRequired(sampleBootstrap(), DateForm::iso8601);
}

TEST(LocalOwnerPairingBootstrap, RelayMembersRoundTrip) {
  auto bootstrap = sampleBootstrap();
  bootstrap.expiresAt = Date::fromSecondsSince1970(1765862291);
  bootstrap.autoTestMode = "smoke";
  bootstrap.relayURL = "wss://relay.invalid/ws";
  bootstrap.relayChannelId = "qlc-0123456789abcdef0123456789abcdef";
  bootstrap.relayChannelSecretHex = std::string(64, 'f');
  EXPECT_EQ(encodedKeys(bootstrap, DateForm::iso8601).size(), 9u);
  EXPECT_EQ(roundTrip(bootstrap, DateForm::iso8601), bootstrap);

  auto json = encodeJson(bootstrap, DateForm::iso8601);
  json["relayChannelSecretHex"] = nullptr;
  json["autoTestMode"] = nullptr;
  auto decoded = decodeJson<LocalOwnerPairingBootstrap>(json, DateForm::iso8601);
  EXPECT_FALSE(decoded.relayChannelSecretHex);
  EXPECT_FALSE(decoded.autoTestMode);
  json["relayURL"] = Json::array();
  EXPECT_THROW(decodeJson<LocalOwnerPairingBootstrap>(json, DateForm::iso8601), DecodingError);
}

TEST(RemotePairingInvite, JsonRoundTripInsideSessions) {
  EXPECT_EQ(encodeJsonText(sampleInvite(), DateForm::wireMillis),
            R"({"expiresAt":1765862291250,)"
            R"("hostFingerprintSHA256":"0123:4567:89AB:CDEF:0123:4567:89AB:CDEF",)"
            R"("link":"quillane-remote://pair?v=1&tok=pair-1"})");
  EXPECT_EQ(roundTrip(sampleInvite(), DateForm::wireMillis), sampleInvite());
  expectEveryEncodedKeyRequired(sampleInvite(), DateForm::wireMillis);
}

}  // namespace
}  // namespace quillane
