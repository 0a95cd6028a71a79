#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/security/explicit_approval_queue.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "test_support/envelope_test_rig.h"
#include "test_support/fake_connectors.h"

namespace quillane {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Ref;
using ::testing::Return;
using ::testing::SizeIs;
using ::testing::Throw;

using Type = ApplicationPayloadType;
constexpr Date kStart = EnvelopeTestRig::kStart;

const std::string kScreenLockedText =
    "Refused: Mac screen is currently locked. Remote input or unlocking a locked Mac is "
    "forbidden.";
const std::string kVolumeOffText =
    "Volume control is disabled. On the Mac, turn on remote control or talk to use it.";

CapabilityAuthorizationPolicy policyWith(bool capture, bool input,
                                         std::optional<bool> audio = std::nullopt) {
  CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
  policy.desktopCaptureAuthorized = capture;
  policy.desktopInputAuthorized = input;
  policy.audioAuthorized = audio;
  return policy;
}

// ---- still frames ----

TEST(DesktopFrameRequestTest, CaptureOffIsRefusedFirstAndNotAudited) {
  EnvelopeTestRig rig({.policy = policyWith(false, true)});
  EXPECT_CALL(*rig.input, isMacSessionScreenLocked()).Times(0);
  EXPECT_CALL(*rig.screen, captureDesktopFrame).Times(0);
  const std::size_t auditedBefore = rig.auditEntries().size();

  EXPECT_EQ(rig.refusal({.type = Type::desktopFrameRequest}),
            "Live desktop capture is currently disabled by owner capability policy.");
  EXPECT_EQ(rig.auditEntries().size(), auditedBefore);
}

TEST(DesktopFrameRequestTest, ALockedMacIsRefusedEvenInADryRun) {
  EnvelopeTestRig rig;
  ON_CALL(*rig.input, isMacSessionScreenLocked()).WillByDefault(Return(true));
  EXPECT_CALL(*rig.screen, captureDesktopFrame).Times(0);

  EXPECT_EQ(rig.refusal({.type = Type::desktopFrameRequest}, /*dryRun=*/true), kScreenLockedText);
}

TEST(DesktopFrameRequestTest, CapturesTheRequestOrTheBalancedDefault) {
  EnvelopeTestRig rig;
  const DesktopFramePacket frame{.frameSequence = 3, .displayID = 1, .codec = "jpeg-sck"};
  const DesktopFrameRequestCommand asked{.displayID = 2,
                                         .qualityPreset = DesktopStreamQualityPreset::highClarity,
                                         .customJpegQuality = 0.5};
  EXPECT_CALL(*rig.screen, captureDesktopFrame(DesktopFrameRequestCommand{
                               .qualityPreset = DesktopStreamQualityPreset::balancedWifi}))
      .WillOnce(Return(frame));
  EXPECT_CALL(*rig.screen, captureDesktopFrame(asked)).WillOnce(Return(frame));
  RemoteApplicationPayload expected{.type = Type::desktopFrameResponse};
  expected.desktopFrame = frame;

  EXPECT_THAT(rig.send(Type::desktopFrameRequest), ElementsAre(expected));
  RemoteApplicationPayload request{.type = Type::desktopFrameRequest};
  request.desktopFrameRequest = asked;
  EXPECT_THAT(rig.send(request), ElementsAre(expected));
}

TEST(DesktopFrameRequestTest, ACaptureFailureReachesTheFront) {
  EnvelopeTestRig rig;
  EXPECT_CALL(*rig.screen, captureDesktopFrame)
      .WillOnce(Throw(SecurityPolicyError::macTCCPermissionMissing("Screen Recording")));

  EXPECT_THAT(rig.refusal({.type = Type::desktopFrameRequest}),
              HasSubstr("macOS permission required: Screen Recording"));
}

// ---- desktop input ----

TEST(DesktopInputEventTest, TheControllerGetsTheEventThenTheSnapshotCacheGoesStale) {
  EnvelopeTestRig rig({.policy = policyWith(true, true)});
  const DesktopInputEventCommand event{.textInput = "hello"};
  const DesktopInputAckEvent ack{.applied = true, .actionSummary = "typed 5 characters"};
  {
    InSequence order;
    EXPECT_CALL(*rig.input,
                executeInputCommand(event, rig.capabilityStore->currentPolicy(),
                                    rig.phone.deviceId(), Ref(*rig.harness.auditLogger), true, _))
        .WillOnce(Return(ack));
    EXPECT_CALL(*rig.screen, invalidateFrameCache());
  }
  RemoteApplicationPayload request{.type = Type::desktopInputEvent};
  request.desktopInput = event;
  RemoteApplicationPayload expected{.type = Type::desktopInputAck};
  expected.desktopInputAck = ack;

  EXPECT_THAT(rig.send(request, /*dryRun=*/true), ElementsAre(expected));
}

TEST(DesktopInputEventTest, TheControllersRefusalLeavesTheCacheAlone) {
  EnvelopeTestRig rig;
  EXPECT_CALL(*rig.input, executeInputCommand)
      .WillOnce(Throw(
          SecurityPolicyError::plain(SecurityPolicyError::Case::desktopInputDisabledByPolicy)));
  EXPECT_CALL(*rig.screen, invalidateFrameCache()).Times(0);
  RemoteApplicationPayload request{.type = Type::desktopInputEvent};
  request.desktopInput = DesktopInputEventCommand{.keyCode = 36};

  EXPECT_EQ(rig.refusal(request),
            "Remote desktop pointer/keyboard input is disabled until explicit owner "
            "authorization.");
}

// ---- file pieces ----

const FileTransferChunk kPiece{.transferId = "t-1",
                               .fileName = "a.txt",
                               .totalBytes = 2,
                               .chunkIndex = 0,
                               .chunkCount = 1,
                               .dataBase64 = "aGk="};

struct FilePieceCase {
  std::string name;
  bool withPiece;
  bool inputAllowed;
  bool locked;
  bool dryRun;
  // Absent: the receiver is called and its result comes back.
  std::optional<FileTransferResult> refusal;

  friend void PrintTo(const FilePieceCase& c, std::ostream* os) { *os << c.name; }
};

class FilePieceTest : public ::testing::TestWithParam<FilePieceCase> {};

TEST_P(FilePieceTest, RefusalsComeBackInTheResultAndOnlyAPassingPieceReachesTheReceiver) {
  const FilePieceCase& c = GetParam();
  EnvelopeTestRig rig({.policy = policyWith(true, c.inputAllowed)});
  ON_CALL(*rig.input, isMacSessionScreenLocked()).WillByDefault(Return(c.locked));
  const FileTransferResult saved{.transferId = "t-1",
                                 .receivedChunks = 1,
                                 .completed = true,
                                 .savedPath = "/home/o/Downloads/Farview Quillane/a.txt"};
  EXPECT_CALL(*rig.files,
              receive(kPiece, rig.phone.deviceId(), Ref(*rig.harness.auditLogger), rig.now))
      .Times(c.refusal ? 0 : 1)
      .WillRepeatedly(Return(saved));
  RemoteApplicationPayload request{.type = Type::fileTransferChunk};
  if (c.withPiece) request.fileChunk = kPiece;
  RemoteApplicationPayload expected{.type = Type::fileTransferResult};
  expected.fileResult = c.refusal.value_or(saved);
  const std::size_t auditedBefore = rig.auditEntries().size();

  EXPECT_THAT(rig.send(request, c.dryRun), ElementsAre(expected));
  EXPECT_EQ(rig.auditEntries().size(), auditedBefore);
}

FileTransferResult refused(std::string transferId, std::string notice) {
  return {.transferId = std::move(transferId),
          .receivedChunks = 0,
          .completed = false,
          .failed = true,
          .notice = std::move(notice)};
}

INSTANTIATE_TEST_SUITE_P(
    Gates, FilePieceTest,
    ::testing::Values(
        FilePieceCase{"Missing", false, true, false, false,
                      refused("", "The file piece was missing.")},
        FilePieceCase{"ControlOff", true, false, false, false,
                      refused("t-1",
                              "Control from the phone is turned off on the Mac, so it "
                              "won't take files.")},
        FilePieceCase{"Locked", true, true, true, false,
                      refused("t-1", "The Mac is locked. Unlock it, then send the file again.")},
        FilePieceCase{"LockedDryRun", true, true, true, true, std::nullopt},
        FilePieceCase{"Passing", true, true, false, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- volume ----

struct VolumeCase {
  std::string name;
  std::optional<MacVolumeCommand> command;
  CapabilityAuthorizationPolicy policy;
  bool locked;
  bool dryRun;
  std::optional<MacVolumeStatus> before;  // what the backend reads before a change
  MacVolumeStatus after;
  std::string refusal;                 // empty: the reply is `after`
  std::optional<std::string> outcome;  // the audit entry written, if any
  std::string summary;

  friend void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }
};

class VolumeControlTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeControlTest, ChecksRunInOrderAndChangesAreAudited) {
  const VolumeCase& c = GetParam();
  EnvelopeTestRig rig({.policy = c.policy});
  ON_CALL(*rig.input, isMacSessionScreenLocked()).WillByDefault(Return(c.locked));
  const MacVolumeCommand applied = c.command.value_or(MacVolumeCommand{});
  const bool isChange = applied.action != MacVolumeAction::get;
  const bool passes = c.refusal.empty();
  {
    InSequence order;
    EXPECT_CALL(*rig.volume, readStatus())
        .Times(passes && isChange ? 1 : 0)
        .WillRepeatedly(Return(c.before));
    EXPECT_CALL(*rig.volume, apply(applied)).Times(passes ? 1 : 0).WillRepeatedly(Return(c.after));
  }
  RemoteApplicationPayload request{.type = Type::volumeControl};
  request.volumeCommand = c.command;
  const std::size_t auditedBefore = rig.auditEntries().size();

  if (passes) {
    RemoteApplicationPayload expected{.type = Type::volumeStatus};
    expected.volumeStatus = c.after;
    EXPECT_THAT(rig.send(request, c.dryRun), ElementsAre(expected));
  } else {
    EXPECT_EQ(rig.refusal(request, c.dryRun), c.refusal);
  }
  const auto entries = rig.auditEntries();
  if (!c.outcome) {
    EXPECT_EQ(entries.size(), auditedBefore);
    return;
  }
  ASSERT_EQ(entries.size(), auditedBefore + 1);
  EXPECT_EQ(entries.back().eventCategory, "VOLUME");
  EXPECT_EQ(entries.back().deviceId, rig.phone.deviceId());
  EXPECT_EQ(entries.back().outcome, *c.outcome);
  EXPECT_EQ(entries.back().sanitizedSummary, c.summary);
}

const MacVolumeCommand kSet40{.action = MacVolumeAction::set, .level = 40};
const MacVolumeStatus kAt30{.level = 30, .adjustable = true, .outputName = "Speakers"};
const MacVolumeStatus kAt40{.level = 40, .adjustable = true, .outputName = "Speakers"};
const MacVolumeStatus kAt30Muted{
    .level = 30, .muted = true, .adjustable = true, .outputName = "Speakers"};
const auto kAllOff = policyWith(false, false);
const auto kInputOn = policyWith(false, true);
const std::string kRefusedSummary = "Volume change refused: remote control and talk are both off";

INSTANTIATE_TEST_SUITE_P(
    Commands, VolumeControlTest,
    ::testing::Values(
        VolumeCase{"GetWithEverythingOffWhileLocked", MacVolumeCommand{}, kAllOff, true, false,
                   std::nullopt, kAt30, "", std::nullopt, ""},
        VolumeCase{"AbsentMemberIsGet", std::nullopt, kAllOff, true, false, std::nullopt, kAt30, "",
                   std::nullopt, ""},
        VolumeCase{"ChangeWithBothSwitchesOff", kSet40, kAllOff, false, false, std::nullopt, kAt40,
                   kVolumeOffText, "GATED_CAPABILITY_DISABLED", kRefusedSummary},
        VolumeCase{"ChangeWithTalkSwitchedOffExplicitly", kSet40, policyWith(false, false, false),
                   false, false, std::nullopt, kAt40, kVolumeOffText, "GATED_CAPABILITY_DISABLED",
                   kRefusedSummary},
        VolumeCase{"TalkAloneAllowsAChange", kSet40, policyWith(false, false, true), false, false,
                   kAt30, kAt40, "", "APPLIED", "Volume SET: now 40%"},
        VolumeCase{"ChangeWhileLocked", MacVolumeCommand{.action = MacVolumeAction::up}, kInputOn,
                   true, false, kAt30, kAt40, kScreenLockedText, std::nullopt, ""},
        VolumeCase{"ChangeWhileLockedInADryRun", MacVolumeCommand{.action = MacVolumeAction::up},
                   kInputOn, true, true, kAt30, kAt40, "", "APPLIED", "Volume UP: now 40%"},
        VolumeCase{"SameLevelIsNoChange",
                   MacVolumeCommand{.action = MacVolumeAction::set, .level = 30}, kInputOn, false,
                   false, kAt30, kAt30, "", "NO_CHANGE", "Volume SET: now 30%"},
        VolumeCase{"MuteIsShown", MacVolumeCommand{.action = MacVolumeAction::toggleMute}, kInputOn,
                   false, false, kAt30, kAt30Muted, "", "APPLIED",
                   "Volume TOGGLE_MUTE: now 30% (muted)"},
        VolumeCase{"UnreadableOutputBeforeIsNotAudited",
                   MacVolumeCommand{.action = MacVolumeAction::down}, kInputOn, false, false,
                   std::nullopt, kAt30, "", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

// ---- approval decisions ----

class ApprovalDecisionTest : public ::testing::Test {
 protected:
  ApprovalDecisionTest() {
    other.registerWith(*rig.harness.deviceRegistry);
    rig.openSession(other, kStart);
    item = rig.harness.approvalQueue->enqueue("main", "sudo reboot", "PRIVILEGE_ESCALATION",
                                              "needs root", rig.phone.deviceId());
  }

  SensitiveCommandApprovalDecision decision(const TestPhone& signer, std::string decidedBy,
                                            bool approved) const {
    SensitiveCommandApprovalDecision result{.approvalId = item.id,
                                            .approved = approved,
                                            .verifiedWithBiometrics = true,
                                            .decidedByDeviceId = std::move(decidedBy),
                                            .timestamp = rig.now};
    result.signatureBase64 =
        signer.identity().sign(*ExplicitApprovalQueue::canonicalBytesForDecision(
            result.approvalId, result.approved, result.verifiedWithBiometrics,
            result.decidedByDeviceId, result.timestamp));
    return result;
  }

  // Sends from `from` over its own session.
  std::vector<RemoteApplicationPayload> sendFrom(TestPhone& from,
                                                 const SensitiveCommandApprovalDecision& d) {
    RemoteApplicationPayload request{.type = Type::approvalDecisionSubmit};
    request.approvalDecision = d;
    std::vector<RemoteApplicationPayload> opened;
    for (const auto& reply : rig.coordinator->handleEncryptedEnvelope(
             from.seal(request, "chan-test", rig.now), true, false, rig.now)) {
      opened.push_back(from.open(reply, rig.now));
    }
    return opened;
  }

  SensitiveCommandDisposition disposition() const {
    for (const auto& held : rig.harness.approvalQueue->listAll()) {
      if (held.id == item.id) return held.disposition;
    }
    return SensitiveCommandDisposition::pending;
  }

  EnvelopeTestRig rig;
  TestPhone other;
  SensitiveCommandApprovalItem item;
};

TEST_F(ApprovalDecisionTest, ADecisionIsCheckedAgainstTheSendersKeyAndAnsweredWithANotice) {
  rig.harness.time->setWallClock(kStart + 9);
  // Another paired phone than the one that submitted the command decides it.
  auto replies = sendFrom(other, decision(other, other.deviceId(), false));

  RemoteApplicationPayload expected{.type = Type::terminalOutput};
  expected.terminalOutput = TerminalOutputEvent{
      .tmuxSessionName = "main",
      .text = "[APPROVAL DENIED] Command '" + item.commandPreview + "' disposition updated.",
      .isGatedNotice = true,
      .timestamp = kStart + 9};
  EXPECT_THAT(replies, ElementsAre(expected));
  EXPECT_EQ(disposition(), SensitiveCommandDisposition::denied);
}

TEST_F(ApprovalDecisionTest, ADecisionNamingAnotherPhoneIsRefusedWithoutReachingTheQueue) {
  // Signed by the phone it names, but sent by a different one.
  const std::string text = [&] {
    try {
      sendFrom(rig.phone, decision(other, other.deviceId(), true));
    } catch (const QuillaneCryptoError& error) {
      return std::string(error.what());
    }
    return std::string();
  }();

  EXPECT_EQ(text, QuillaneCryptoError::senderIdentityMismatch().errorDescription());
  EXPECT_EQ(disposition(), SensitiveCommandDisposition::pending);
}

TEST_F(ApprovalDecisionTest, ADecisionSignedWithAnotherKeyFailsInTheQueue) {
  EXPECT_THROW(sendFrom(rig.phone, decision(other, rig.phone.deviceId(), true)),
               QuillaneCryptoError);
  EXPECT_EQ(disposition(), SensitiveCommandDisposition::pending);
}

// ---- pairing invites ----

const PairingRelayCredentials kRelay{.relayURL = "wss://relay.example.test/ws",
                                     .channelId = "qlc-0123456789abcdef0123456789abcdef",
                                     .secretHex = std::string(64, 'a')};

CapabilityAuthorizationPolicy remotePairingOn() {
  CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
  policy.remotePairingAuthorized = true;
  return policy;
}

TEST(PairingInviteRequestTest, AnInviteAsksForTwoMinutesAndIsAudited) {
  EnvelopeTestRig rig({.policy = remotePairingOn()});
  auto relay = std::make_shared<FakeOutboundRelayConnector>();
  relay->setPairingRelayCredentials(kRelay);
  rig.harness.pushRouter->setOutboundRelayConnector(relay);

  auto replies = rig.send(Type::pairingInviteRequest);
  ASSERT_THAT(replies, SizeIs(1));
  EXPECT_EQ(replies[0].type, Type::pairingInviteResponse);
  ASSERT_TRUE(replies[0].pairingInvite);
  EXPECT_EQ(replies[0].pairingInvite->expiresAt, rig.now + 120);
  EXPECT_EQ(replies[0].pairingInvite->hostFingerprintSHA256,
            rig.coordinator->hostIdentity().publicIdentity().keyFingerprintSHA256);
  const SanitizedAuditLogEntry entry = rig.harness.lastAuditEntry();
  EXPECT_EQ(entry.eventCategory, "PAIRING_INVITE");
  EXPECT_EQ(entry.outcome, "CREATED_FOR_PAIRED_PHONE");
  EXPECT_THAT(entry.sanitizedSummary, HasSubstr(" ttl=120s"));
}

TEST(PairingInviteRequestTest, RefusalsComeFromTheSwitchTheLimitAndTheRelay) {
  EnvelopeTestRig off;
  EXPECT_EQ(off.refusal({.type = Type::pairingInviteRequest}),
            "Adding a phone from another phone is disabled. Turn it on at the Mac: "
            "quillane-remote-companion capabilities --enable-remote-pairing");
  EXPECT_EQ(off.harness.lastAuditEntry().eventCategory, "PAIRING_INVITE");
  EXPECT_EQ(off.harness.lastAuditEntry().outcome, "GATED_CAPABILITY_DISABLED");

  EnvelopeTestRig rig({.policy = remotePairingOn()});
  EXPECT_EQ(rig.refusal({.type = Type::pairingInviteRequest}),
            "Command blocked by security invariant: this Mac is not connected to a relay a new "
            "phone could use");

  auto relay = std::make_shared<FakeOutboundRelayConnector>();
  relay->setPairingRelayCredentials(kRelay);
  rig.harness.pushRouter->setOutboundRelayConnector(relay);
  for (int i = 0; i < 5; ++i) ASSERT_THAT(rig.send(Type::pairingInviteRequest), SizeIs(1));
  // The refused attempt above counted too: this is the seventh.
  EXPECT_EQ(rig.refusal({.type = Type::pairingInviteRequest}),
            SecurityPolicyError::rateLimitExceeded("invite:" + rig.phone.deviceId(), 3600)
                .errorDescription());
}

// ---- a computer without the services ----

TEST(MissingServicesTest, EveryRequestForAMissingServiceGetsAClearErrorNeverASuccess) {
  EnvelopeTestRig rig({.policy = policyWith(true, true), .withServices = false});
  const std::size_t auditedBefore = rig.auditEntries().size();

  RemoteApplicationPayload terminal{.type = Type::terminalInput};
  terminal.terminalInput = TerminalInputCommand{.tmuxSessionName = "main", .rawText = "ls"};
  RemoteApplicationPayload tmux{.type = Type::tmuxSessionControl};
  tmux.tmuxControl = TmuxSessionControlCommand{.sessionName = "main"};
  RemoteApplicationPayload ai{.type = Type::aiPromptRequest};
  ai.aiRequest = QuillaneAIPromptRequest{.requestId = "r", .selectedAgentId = "ql-auto"};
  RemoteApplicationPayload project{.type = Type::projectShortcutAction};
  project.projectAction = ProjectShortcutCommand{.projectId = "app"};
  RemoteApplicationPayload input{.type = Type::desktopInputEvent};
  input.desktopInput = DesktopInputEventCommand{.textInput = "x"};

  EXPECT_EQ(rig.refusal(terminal), "Terminal commands are not available on this computer.");
  EXPECT_EQ(rig.refusal(tmux), "Terminal commands are not available on this computer.");
  EXPECT_EQ(rig.refusal(ai), "AI prompts are not available on this computer.");
  EXPECT_EQ(rig.refusal(project), "Project actions are not available on this computer.");
  EXPECT_EQ(rig.refusal({.type = Type::desktopFrameRequest}),
            "Desktop snapshots are not available on this computer.");
  EXPECT_EQ(rig.refusal(input), "Desktop input is not available on this computer.");
  EXPECT_EQ(rig.refusal({.type = Type::volumeControl}),
            "Volume control is not available on this computer.");
  // Nothing started, so nothing was audited as started.
  EXPECT_EQ(rig.auditEntries().size(), auditedBefore);

  RemoteApplicationPayload file{.type = Type::fileTransferChunk};
  file.fileChunk = kPiece;
  RemoteApplicationPayload refusedFile{.type = Type::fileTransferResult};
  refusedFile.fileResult = refused("t-1", "Receiving files is not available on this computer.");
  EXPECT_THAT(rig.send(file), ElementsAre(refusedFile));

  // Without a hub or a path to the phone, a stream open is refused inside its frame.
  RemoteApplicationPayload open{.type = Type::terminalStreamOpen};
  open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "main"};
  auto replies = rig.send(open);
  ASSERT_THAT(replies, SizeIs(1));
  ASSERT_TRUE(replies[0].terminalStream);
  EXPECT_EQ(replies[0].terminalStream->ended, true);
  EXPECT_THAT(replies[0].terminalStream->notice.value_or(""), Not(IsEmpty()));
}

}  // namespace
}  // namespace quillane
