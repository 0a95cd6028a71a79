#include "shared/records/encrypted_session_envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::sampleEnvelope;

std::string aadText(const EncryptedSessionEnvelope& envelope) {
  auto bytes = envelope.authenticatedAdditionalData();
  return bytes ? toString(*bytes) : "<absent>";
}

EncryptedSessionEnvelope withMillis(double millis) {
  auto envelope = sampleEnvelope();
  envelope.timestamp = Date::fromMillisecondsSince1970(millis);
  return envelope;
}

TEST(EncryptedSessionEnvelope, AuthenticatedDataJoinsTheSixFields) {
  auto envelope = sampleEnvelope();
  EXPECT_EQ(aadText(envelope), "sess-1|ch-9|phone-A|C2H|7|1765862201250");

  envelope.direction = MessageDirection::hostToClient;
  EXPECT_EQ(aadText(envelope), "sess-1|ch-9|phone-A|H2C|7|1765862201250");

  envelope.sequenceNumber = 0;
  EXPECT_EQ(aadText(envelope), "sess-1|ch-9|phone-A|H2C|0|1765862201250");

  envelope.sequenceNumber = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(aadText(envelope), "sess-1|ch-9|phone-A|H2C|18446744073709551615|1765862201250");

  // Ids are copied as they are: no escaping, trimming or normalising.
  envelope = sampleEnvelope();
  envelope.sessionId = "se|ss";
  envelope.channelId = " ch ";
  envelope.senderDeviceId = "t\xC3\xA9l\xC3\xA9phone";
  EXPECT_EQ(aadText(envelope), "se|ss| ch |t\xC3\xA9l\xC3\xA9phone|C2H|7|1765862201250");
}

TEST(EncryptedSessionEnvelope, AuthenticatedDataRoundsTheMilliseconds) {
  struct Case {
    double millis;
    const char* digits;
  } cases[] = {
      {1765862201250.0, "1765862201250"},
      {1765862201250.6, "1765862201251"},
      {1765862201250.4, "1765862201250"},
      {1.0, "1"},
      {0.0, "0"},
      {2.5, "3"},
      {-2.5, "-3"},
      {-1765862201250.0, "-1765862201250"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aadText(withMillis(c.millis)), std::string("sess-1|ch-9|phone-A|C2H|7|") + c.digits)
        << c.millis;
  }
}

TEST(EncryptedSessionEnvelope, AuthenticatedDataOfADecodedTimestampMatchesTheWrittenMillis) {
  // A millisecond number read back as seconds may sit a hair off; rounding recovers it.
  for (const char* millis : {"1765862201250", "1734355001123", "1765862201999", "1"}) {
    auto json = encodeJson(sampleEnvelope(), DateForm::wireMillis);
    json["timestamp"] = Json::parse(millis);
    auto decoded = decodeJson<EncryptedSessionEnvelope>(json, DateForm::wireMillis);
    EXPECT_EQ(aadText(decoded), std::string("sess-1|ch-9|phone-A|C2H|7|") + millis);
  }
  for (auto [millis, digits] : {std::pair{"1765862201250.6", "1765862201251"},
                                std::pair{"1765862201250.4", "1765862201250"}}) {
    auto json = encodeJson(sampleEnvelope(), DateForm::wireMillis);
    json["timestamp"] = Json::parse(millis);
    auto decoded = decodeJson<EncryptedSessionEnvelope>(json, DateForm::wireMillis);
    EXPECT_EQ(aadText(decoded), std::string("sess-1|ch-9|phone-A|C2H|7|") + digits);
  }
}

TEST(EncryptedSessionEnvelope, NoAuthenticatedDataForAnUnrepresentableTimestamp) {
  for (double millis :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), 1e19, -1e19}) {
    EXPECT_FALSE(withMillis(millis).authenticatedAdditionalData()) << millis;
  }
}

TEST(EncryptedSessionEnvelope, JsonUsesTheMemberNamesAndRoundTrips) {
  auto envelope = sampleEnvelope();
  auto text = encodeJsonText(envelope, DateForm::wireMillis);
  EXPECT_EQ(text, R"({"channelId":"ch-9","ciphertextBase64":"Y2lwaGVy","direction":"C2H",)"
                  R"("nonceBase64":"nnnnnnnnnnnnnnnn","senderDeviceId":"phone-A",)"
                  R"("sequenceNumber":7,"sessionId":"sess-1",)"
                  R"("signatureBase64":")" +
                      std::string(88, 's') +
                      R"(","tagBase64":"tttttttttttttttttttttttt","timestamp":1765862201250})");
  EXPECT_EQ(decodeJsonText<EncryptedSessionEnvelope>(text, DateForm::wireMillis), envelope);

  envelope.sequenceNumber = std::numeric_limits<std::uint64_t>::max();
  envelope.direction = MessageDirection::hostToClient;
  EXPECT_EQ(decodeJsonText<EncryptedSessionEnvelope>(encodeJsonText(envelope, DateForm::wireMillis),
                                                     DateForm::wireMillis),
            envelope);
}

TEST(EncryptedSessionEnvelope, JsonIgnoresUnknownKeys) {
  auto json = encodeJson(sampleEnvelope(), DateForm::wireMillis);
  json["payloadType"] = "PING";
  json["extra"] = Json::object({{"nested", 1}});
  EXPECT_EQ(decodeJson<EncryptedSessionEnvelope>(json, DateForm::wireMillis), sampleEnvelope());
}

TEST(EncryptedSessionEnvelope, JsonRefusesMissingKeys) {
  samples::expectEveryEncodedKeyRequired(sampleEnvelope(), DateForm::wireMillis);
  EXPECT_EQ(samples::encodedKeys(sampleEnvelope(), DateForm::wireMillis).size(), 10u);
}

TEST(EncryptedSessionEnvelope, JsonRefusesValuesOutsideTheirForm) {
  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"direction", "c2h"},
      {"direction", "h2c"},
      {"direction", "UP"},
      {"direction", 1},
      {"sequenceNumber", -1},
      {"sequenceNumber", 1.5},
      {"sequenceNumber", Json::parse("18446744073709551616")},
      {"sequenceNumber", "7"},
      {"timestamp", "1765862201250"},
      {"timestamp", "2025-12-16T05:16:41Z"},
      {"timestamp", true},
      {"sessionId", 1},
      {"nonceBase64", Json::array()},
      {"signatureBase64", false},
  };
  for (const auto& c : cases) {
    auto json = encodeJson(sampleEnvelope(), DateForm::wireMillis);
    json[c.key] = c.value;
    EXPECT_THROW(decodeJson<EncryptedSessionEnvelope>(json, DateForm::wireMillis), DecodingError)
        << c.key << " = " << c.value.dump();
  }
  EXPECT_THROW(decodeJsonText<EncryptedSessionEnvelope>("[]", DateForm::wireMillis), DecodingError);
}

}  // namespace
}  // namespace quillane
