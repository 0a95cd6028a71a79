#include "shared/records/protocol_constants.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

namespace quillane {
namespace {

PeerRole decodeRole(const Json& json) { return decodeJson<PeerRole>(json, DateForm::wireMillis); }

std::string roleError(const Json& json) {
  try {
    decodeRole(json);
  } catch (const DecodingError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(QuillaneRemoteConstants, Values) {
  EXPECT_EQ(QuillaneRemoteConstants::protocolVersion, "2.0.0");
  EXPECT_EQ(QuillaneRemoteConstants::defaultLoopbackPort, 48721);
  EXPECT_EQ(QuillaneRemoteConstants::defaultRelayPort, 48722);
  EXPECT_EQ(QuillaneRemoteConstants::defaultPairingTTLSeconds, 90.0);
  EXPECT_EQ(QuillaneRemoteConstants::defaultSessionTTLSeconds, 900.0);
  EXPECT_EQ(QuillaneRemoteConstants::maxClockSkewSeconds, 120.0);
}

TEST(PeerRole, RawValuesAndClientSide) {
  struct Case {
    PeerRole role;
    const char* raw;
    bool client;
  } cases[] = {{PeerRole::iphoneClient, "iphone_client", true},
               {PeerRole::androidClient, "android_client", true},
               {PeerRole::macCompanion, "mac_companion", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(c.role), c.raw);
    EXPECT_EQ(isClientRole(c.role), c.client) << c.raw;
    EXPECT_EQ(peerRoleFromRawValue(c.raw), c.role);
    EXPECT_EQ(encodeJson(c.role, DateForm::wireMillis), Json(c.raw));
  }
}

TEST(PeerRole, ConstructionFromRawValueIsExact) {
  for (const char* text :
       {"IPHONE_CLIENT", "iphoneclient", "MacCompanion", "android-client", "", " mac_companion"}) {
    EXPECT_FALSE(peerRoleFromRawValue(text)) << text;
  }
}

TEST(PeerRole, JsonReadingIgnoresCaseAndTheUnderscore) {
  struct Case {
    const char* text;
    PeerRole role;
  } cases[] = {
      {"iphone_client", PeerRole::iphoneClient},  {"IPHONE_CLIENT", PeerRole::iphoneClient},
      {"iPhoneClient", PeerRole::iphoneClient},   {"android_client", PeerRole::androidClient},
      {"ANDROIDCLIENT", PeerRole::androidClient}, {"Android_Client", PeerRole::androidClient},
      {"mac_companion", PeerRole::macCompanion},  {"MacCompanion", PeerRole::macCompanion},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeRole(c.text), c.role) << c.text;
    // Writing always gives the canonical raw value.
    EXPECT_EQ(encodeJson(decodeRole(c.text), DateForm::wireMillis), Json(rawValue(c.role)));
  }
}

TEST(PeerRole, JsonReadingRefusesOtherTextsWithTheLowerCasedText) {
  struct Case {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"Mac Companion", "mac companion"},
      {"iphone-client", "iphone-client"},
      {" mac_companion", " mac_companion"},
      {"mac_companion\n", "mac_companion\n"},
      {"MAC_COMP", "mac_comp"},
      {"", ""},
      // Full Unicode lower-casing, not ASCII only: Greek capital mu, and the dotted capital I,
      // which lower-cases to "i" followed by a combining dot above.
      {"\xCE\x9C"
       "AC_COMPANION",
       "\xCE\xBC"
       "ac_companion"},
      {"\xC4\xB0PHONE_CLIENT", "i\xCC\x87phone_client"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roleError(c.text),
              std::string("Cannot initialize PeerRole from invalid String value ") + c.lowered)
        << c.text;
  }
}

TEST(PeerRole, JsonReadingRefusesNonStrings) {
  for (const Json& json :
       {Json(0), Json(true), Json::array({"iphone_client"}), Json::object(), Json(nullptr)}) {
    EXPECT_THROW(decodeRole(json), DecodingError) << json.dump();
  }
}

TEST(PeerRole, LowerCasingDoesNotDependOnTheProcessLocale) {
  // Under Turkish rules "I" lower-cases to a dotless i; role texts must not.
  icu::Locale previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(roleError("IPHONE_CLIENT"), "decoded");
  icu::Locale::setDefault(previous, status);
}

TEST(MessageDirection, RawValuesAreExactAndGiveTheNoncePrefix) {
  EXPECT_EQ(rawValue(MessageDirection::clientToHost), "C2H");
  EXPECT_EQ(rawValue(MessageDirection::hostToClient), "H2C");
  EXPECT_EQ(noncePrefixByte(MessageDirection::clientToHost), 1);
  EXPECT_EQ(noncePrefixByte(MessageDirection::hostToClient), 2);
  EXPECT_EQ(decodeJson<MessageDirection>(Json("C2H"), DateForm::wireMillis),
            MessageDirection::clientToHost);
  EXPECT_EQ(decodeJson<MessageDirection>(Json("H2C"), DateForm::wireMillis),
            MessageDirection::hostToClient);
  for (const char* text : {"c2h", "h2c", "C2H ", "CLIENT_TO_HOST", ""}) {
    EXPECT_FALSE(enumFromRawValue<MessageDirection>(text)) << text;
    EXPECT_THROW(decodeJson<MessageDirection>(Json(text), DateForm::wireMillis), DecodingError)
        << text;
  }
}

}  // namespace
}  // namespace quillane
