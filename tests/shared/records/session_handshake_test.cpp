#include "shared/records/session_handshake.h"

#include <gtest/gtest.h>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::sampleAccept;
using samples::sampleHello;

TEST(SessionHandshakeHello, JsonRoundTripWithTheMemberNames) {
  EXPECT_EQ(encodeJsonText(sampleHello(), DateForm::wireMillis),
            R"({"clientDeviceId":"phone-A","clientNonceBase64":"cccccccccccccccccccccccc",)"
            R"("ephemeralClientAgreementPubBase64":")" +
                std::string(44, 'e') + R"(","protocolVersion":"2.0.0","signatureBase64":")" +
                std::string(88, 's') + R"(","timestamp":1765862201250})");
  EXPECT_EQ(decodeJsonText<SessionHandshakeHello>(
                encodeJsonText(sampleHello(), DateForm::wireMillis), DateForm::wireMillis),
            sampleHello());
}

TEST(SessionHandshakeHello, AnyVersionTextDecodesButItMustBeThere) {
  auto json = encodeJson(sampleHello(), DateForm::wireMillis);
  json["protocolVersion"] = "9.9-beta";
  EXPECT_EQ(decodeJson<SessionHandshakeHello>(json, DateForm::wireMillis).protocolVersion,
            "9.9-beta");
  samples::expectEveryEncodedKeyRequired(sampleHello(), DateForm::wireMillis);
}

TEST(SessionHandshakeAccept, JsonRoundTripWithTheMemberNames) {
  auto json = encodeJson(sampleAccept(), DateForm::wireMillis);
  EXPECT_EQ(samples::encodedKeys(sampleAccept(), DateForm::wireMillis),
            (std::vector<std::string>{"ephemeralHostAgreementPubBase64", "expiresAt",
                                      "hostDeviceId", "hostNonceBase64", "issuedAt", "sessionId",
                                      "signatureBase64", "transcriptHashHex"}));
  EXPECT_EQ(json["issuedAt"], Json(1765862201250));
  EXPECT_EQ(json["expiresAt"], Json(1765862201250 + 900000));
  EXPECT_EQ(decodeJson<SessionHandshakeAccept>(json, DateForm::wireMillis), sampleAccept());
  samples::expectEveryEncodedKeyRequired(sampleAccept(), DateForm::wireMillis);
}

TEST(SessionHandshake, RefusesWrongJsonTypes) {
  struct Case {
    const char* key;
    Json value;
  } helloCases[] = {{"protocolVersion", 2}, {"timestamp", "now"}, {"clientDeviceId", true}},
    acceptCases[] = {{"issuedAt", "2025-12-16T05:16:41Z"},
                     {"expiresAt", Json::object()},
                     {"transcriptHashHex", 0}};
  for (const auto& c : helloCases) {
    auto json = encodeJson(sampleHello(), DateForm::wireMillis);
    json[c.key] = c.value;
    EXPECT_THROW(decodeJson<SessionHandshakeHello>(json, DateForm::wireMillis), DecodingError)
        << c.key;
  }
  for (const auto& c : acceptCases) {
    auto json = encodeJson(sampleAccept(), DateForm::wireMillis);
    json[c.key] = c.value;
    EXPECT_THROW(decodeJson<SessionHandshakeAccept>(json, DateForm::wireMillis), DecodingError)
        << c.key;
  }
}

}  // namespace
}  // namespace quillane
