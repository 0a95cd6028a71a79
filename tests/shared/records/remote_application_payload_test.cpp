#include "shared/records/remote_application_payload.h"

#include <gtest/gtest.h>

namespace quillane {
namespace {

RemoteApplicationPayload decode(std::string_view json) {
  return decodeJsonText<RemoteApplicationPayload>(json, DateForm::wireMillis);
}

TEST(RemoteApplicationPayload, EveryTypeNameRoundTripsExactly) {
  EXPECT_EQ(allCases<ApplicationPayloadType>().size(), 38u);
  for (auto type : allCases<ApplicationPayloadType>()) {
    RemoteApplicationPayload payload{.type = type};
    auto text = encodeJsonText(payload, DateForm::wireMillis);
    EXPECT_EQ(text, R"({"type":")" + std::string(rawValue(type)) + R"("})");
    EXPECT_EQ(decode(text), payload);
  }
  EXPECT_EQ(rawValue(ApplicationPayloadType::pairingInviteResponse), "PAIRING_INVITE_RESPONSE");
  EXPECT_EQ(rawValue(ApplicationPayloadType::terminalInput), "TERMINAL_INPUT");
}

TEST(RemoteApplicationPayload, RefusesBadTypesAndBadMembers) {
  for (std::string_view bad : {
           R"({})",
           R"({"type":"ping"})",
           R"({"type":"NOT_A_TYPE"})",
           R"({"type":7})",
           R"({"type":"TERMINAL_INPUT","terminalInput":{"rawText":"ls"}})",
           R"({"type":"TERMINAL_INPUT","terminalInput":"ls"})",
           R"({"type":"PING","displayList":[{"displayID":-1}]})",
           R"({"type":"PING","errorMessage":3})",
           R"(["PING"])",
       }) {
    EXPECT_THROW(decode(bad), DecodingError) << bad;
  }
}

TEST(RemoteApplicationPayload, MembersAreIndependentOfTheType) {
  auto ping = decode(
      R"({"type":"PING","terminalInput":{"tmuxSessionName":"main","rawText":"ls"},"errorMessage":null,"fromNewerPhone":{"x":1}})");
  ASSERT_TRUE(ping.terminalInput);
  EXPECT_EQ(ping.terminalInput->rawText, "ls");
  EXPECT_FALSE(ping.errorMessage);
  EXPECT_EQ(encodeJsonText(ping, DateForm::wireMillis),
            R"({"terminalInput":{"rawText":"ls","tmuxSessionName":"main"},"type":"PING"})");

  auto list = decode(R"({"type":"DESKTOP_DISPLAY_LIST_RESPONSE","displayList":[]})");
  ASSERT_TRUE(list.displayList);
  EXPECT_TRUE(list.displayList->empty());
  EXPECT_EQ(encodeJsonText(list, DateForm::wireMillis),
            R"({"displayList":[],"type":"DESKTOP_DISPLAY_LIST_RESPONSE"})");
}

TEST(RemoteApplicationPayload, EqualityCoversEveryMember) {
  RemoteApplicationPayload a{.type = ApplicationPayloadType::ping};
  RemoteApplicationPayload b = a;
  EXPECT_EQ(a, b);
  b.pairingInvite = RemotePairingInvite{"link", "FP", Date::fromSecondsSince1970(1)};
  EXPECT_NE(a, b);
  b = a;
  b.errorMessage = "";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillane
