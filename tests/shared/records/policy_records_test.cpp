#include "shared/records/policy_records.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::expectEveryEncodedKeyRequired;
using samples::sampleDate;

constexpr DateForm kAllForms[] = {DateForm::wireMillis, DateForm::storeSeconds, DateForm::iso8601};

// A date on a whole second, so that it survives the ISO-8601 form as well.
Date wholeSecond() { return Date::fromSecondsSince1970(1765862201); }

CapabilityAuthorizationPolicy firstRunPolicy() {
  return {true, false, false, {}, {}, {}, wholeSecond()};
}

CapabilityAuthorizationPolicy fullPolicy() {
  return {true, true, false, true, false, true, wholeSecond()};
}

SensitiveCommandApprovalItem sampleItem() {
  return {"6F1D2C3B-4A59-4867-9776-8594A3B2C1D0",
          "work",
          "rm -rf ./build",
          "DESTRUCTIVE_FILESYSTEM",
          "Removes files recursively.",
          "phone-A",
          wholeSecond(),
          SensitiveCommandDisposition::pending};
}

SensitiveCommandApprovalDecision sampleDecision() {
  return {"6F1D2C3B-4A59-4867-9776-8594A3B2C1D0",
          true,
          true,
          "phone-A",
          wholeSecond(),
          std::string(88, 's')};
}

SanitizedAuditLogEntry sampleEntry() {
  return {"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9",
          wholeSecond(),
          "CAPABILITY_POLICY",
          "mac-owner",
          "UPDATED",
          "terminal=on"};
}

template <class T>
void expectRoundTripInEveryForm(const T& value) {
  for (DateForm form : kAllForms) {
    EXPECT_EQ(decodeJsonText<T>(encodeJsonText(value, form), form), value)
        << encodeJsonText(value, form);
  }
}

TEST(PolicyRecords, RoundTripInEveryDateForm) {
  expectRoundTripInEveryForm(firstRunPolicy());
  expectRoundTripInEveryForm(fullPolicy());
  expectRoundTripInEveryForm(MacTCCPermissionSnapshot{true, false, true});
  expectRoundTripInEveryForm(sampleItem());
  auto denied = sampleItem();
  denied.disposition = SensitiveCommandDisposition::denied;
  expectRoundTripInEveryForm(denied);
  expectRoundTripInEveryForm(sampleDecision());
  expectRoundTripInEveryForm(sampleEntry());
}

TEST(PolicyRecords, ExactKeysAndValues) {
  struct Case {
    std::string encoded;
    std::string expected;
  } cases[] = {
      {encodeJsonText(fullPolicy(), DateForm::storeSeconds),
       R"({"audioAuthorized":false,"cameraAuthorized":true,"desktopCaptureAuthorized":true,)"
       R"("desktopInputAuthorized":true,"remotePairingAuthorized":true,)"
       R"("terminalExecutionAuthorized":false,"updatedAt":787555001})"},
      {encodeJsonText(MacTCCPermissionSnapshot{true, false, true}, DateForm::wireMillis),
       R"({"accessibilityGranted":false,"screenRecordingGranted":true,"sessionScreenLocked":true})"},
      {encodeJsonText(sampleItem(), DateForm::wireMillis),
       R"({"commandPreview":"rm -rf ./build","createdAt":1765862201000,"disposition":"PENDING",)"
       R"("id":"6F1D2C3B-4A59-4867-9776-8594A3B2C1D0","reason":"Removes files recursively.",)"
       R"("requestedByDeviceId":"phone-A","riskCategory":"DESTRUCTIVE_FILESYSTEM",)"
       R"("tmuxSessionName":"work"})"},
      {encodeJsonText(sampleDecision(), DateForm::wireMillis),
       R"({"approvalId":"6F1D2C3B-4A59-4867-9776-8594A3B2C1D0","approved":true,)"
       R"("decidedByDeviceId":"phone-A","signatureBase64":")" +
           std::string(88, 's') + R"(","timestamp":1765862201000,"verifiedWithBiometrics":true})"},
      // The audit log's form: every member a JSON string, the date as ISO-8601 text.
      {encodeJsonText(sampleEntry(), DateForm::iso8601),
       R"({"deviceId":"mac-owner","eventCategory":"CAPABILITY_POLICY",)"
       R"("id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","outcome":"UPDATED",)"
       R"("sanitizedSummary":"terminal=on","timestamp":"2025-12-16T05:16:41Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected);
}

TEST(CapabilityAuthorizationPolicy, AbsentSwitchesStayAbsentAndCountAsOff) {
  const char* stored = R"({"desktopCaptureAuthorized":true,"desktopInputAuthorized":false,)"
                       R"("terminalExecutionAuthorized":false,"updatedAt":787555001})";
  auto policy = decodeJsonText<CapabilityAuthorizationPolicy>(stored, DateForm::storeSeconds);
  EXPECT_EQ(policy, firstRunPolicy());
  EXPECT_FALSE(policy.allowsCamera());
  EXPECT_FALSE(policy.allowsAudio());
  EXPECT_FALSE(policy.allowsRemotePairing());
  EXPECT_EQ(encodeJsonText(policy, DateForm::storeSeconds), stored);

  // JSON null reads as absent.
  auto nulled = decodeJsonText<CapabilityAuthorizationPolicy>(
      R"({"desktopCaptureAuthorized":true,"desktopInputAuthorized":false,)"
      R"("terminalExecutionAuthorized":false,"audioAuthorized":null,"updatedAt":787555001})",
      DateForm::storeSeconds);
  EXPECT_EQ(nulled, firstRunPolicy());
}

TEST(CapabilityAuthorizationPolicy, GettersFoldAbsentToOffButFalseIsADifferentRecord) {
  struct Case {
    std::optional<bool> value;
    bool allowed;
  } cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    CapabilityAuthorizationPolicy policy = firstRunPolicy();
    policy.cameraAuthorized = c.value;
    policy.audioAuthorized = c.value;
    policy.remotePairingAuthorized = c.value;
    EXPECT_EQ(policy.allowsCamera(), c.allowed);
    EXPECT_EQ(policy.allowsAudio(), c.allowed);
    EXPECT_EQ(policy.allowsRemotePairing(), c.allowed);
  }
  auto explicitOff = firstRunPolicy();
  explicitOff.cameraAuthorized = false;
  EXPECT_NE(explicitOff, firstRunPolicy());
  EXPECT_NE(encodeJsonText(explicitOff, DateForm::wireMillis),
            encodeJsonText(firstRunPolicy(), DateForm::wireMillis));
}

TEST(PolicyRecords, EveryRequiredMemberIsRequired) {
  expectEveryEncodedKeyRequired(firstRunPolicy(), DateForm::storeSeconds);
  expectEveryEncodedKeyRequired(MacTCCPermissionSnapshot{}, DateForm::wireMillis);
  expectEveryEncodedKeyRequired(sampleItem(), DateForm::wireMillis);
  expectEveryEncodedKeyRequired(sampleDecision(), DateForm::wireMillis);
  expectEveryEncodedKeyRequired(sampleEntry(), DateForm::iso8601);
}

// Replaces one member of `value`'s JSON and expects the result to be refused.
template <class T>
void expectRefusedWith(const T& value, DateForm form, const char* key, const Json& replacement) {
  Json json = encodeJson(value, form);
  json[key] = replacement;
  EXPECT_THROW(decodeJson<T>(json, form), DecodingError) << key << " = " << replacement.dump();
}

TEST(PolicyRecords, RefusesWrongTypesAndWordsOutsideTheVocabulary) {
  for (const char* disposition :
       {"APPROVED", "approved_once", "Pending", "DENIED ", "", "PENDING\n"}) {
    expectRefusedWith(sampleItem(), DateForm::wireMillis, "disposition", Json(disposition));
  }
  expectRefusedWith(sampleItem(), DateForm::wireMillis, "disposition", Json(0));
  expectRefusedWith(firstRunPolicy(), DateForm::storeSeconds, "desktopCaptureAuthorized",
                    Json("true"));
  expectRefusedWith(firstRunPolicy(), DateForm::storeSeconds, "cameraAuthorized", Json(1));
  expectRefusedWith(firstRunPolicy(), DateForm::storeSeconds, "updatedAt",
                    Json("2025-12-16T05:16:41Z"));
  expectRefusedWith(MacTCCPermissionSnapshot{}, DateForm::wireMillis, "sessionScreenLocked",
                    Json(0));
  expectRefusedWith(sampleDecision(), DateForm::wireMillis, "approved", Json("yes"));
  expectRefusedWith(sampleDecision(), DateForm::wireMillis, "signatureBase64", Json::array());
  expectRefusedWith(sampleEntry(), DateForm::iso8601, "timestamp", Json(1765862201));
  expectRefusedWith(sampleEntry(), DateForm::iso8601, "outcome", Json(nullptr));
  EXPECT_THROW(decodeJsonText<SanitizedAuditLogEntry>("[]", DateForm::iso8601), DecodingError);
}

TEST(PolicyEnumerations, RawValuesMatchExactly) {
  EXPECT_EQ(rawValue(ExecutionPolicyMode::gatedApprovalRequired), "GATED_APPROVAL_REQUIRED");
  EXPECT_EQ(rawValue(ExecutionPolicyMode::ownerApprovedInteractive), "OWNER_APPROVED_INTERACTIVE");
  EXPECT_EQ(enumFromRawValue<ExecutionPolicyMode>("OWNER_APPROVED_INTERACTIVE"),
            ExecutionPolicyMode::ownerApprovedInteractive);
  EXPECT_EQ(rawValue(SensitiveCommandDisposition::pending), "PENDING");
  EXPECT_EQ(rawValue(SensitiveCommandDisposition::approvedOnce), "APPROVED_ONCE");
  EXPECT_EQ(rawValue(SensitiveCommandDisposition::denied), "DENIED");
  for (const char* text : {"gated_approval_required", "GATED", "OWNER_APPROVED", ""}) {
    EXPECT_FALSE(enumFromRawValue<ExecutionPolicyMode>(text)) << text;
    EXPECT_THROW(decodeJson<ExecutionPolicyMode>(Json(text), DateForm::wireMillis), DecodingError)
        << text;
  }
}

TEST(SensitiveCommandApprovalDecision, ReadsItsTimestampInTheCarriersForm) {
  // Seconds where milliseconds are expected are not refused: they read as a date near 1970.
  Json json = encodeJson(sampleDecision(), DateForm::wireMillis);
  json["timestamp"] = 1765862201;
  auto decision = decodeJson<SensitiveCommandApprovalDecision>(json, DateForm::wireMillis);
  EXPECT_NEAR(decision.timestamp.secondsSince1970(), 1765862.201, 1e-6);

  json["timestamp"] = 1765862201250.5;
  decision = decodeJson<SensitiveCommandApprovalDecision>(json, DateForm::wireMillis);
  EXPECT_NEAR(decision.timestamp - sampleDate(), 0.0005, 1e-6);
}

}  // namespace
}  // namespace quillane
