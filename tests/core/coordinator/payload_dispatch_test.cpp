#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shared/security/security_policy_error.h"
#include "test_support/envelope_test_rig.h"

namespace quillane {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Ref;
using ::testing::Return;
using ::testing::SizeIs;
using ::testing::Throw;

using Type = ApplicationPayloadType;

const RemoteApplicationPayload kPong{.type = Type::pong};

class PayloadDispatchTest : public ::testing::Test {
 protected:
  const std::string& sessionId() const { return rig.accept.sessionId; }

  EnvelopeTestRig rig;
};

TEST_F(PayloadDispatchTest, EveryTypeWithoutAHandlerIsAnsweredByABarePongTouchingNothing) {
  EXPECT_CALL(*rig.tmux, handleTerminalInput).Times(0);
  EXPECT_CALL(*rig.ai, executeStreamingPrompt).Times(0);
  EXPECT_CALL(*rig.projects, executeShortcutCommand).Times(0);
  EXPECT_CALL(*rig.screen, captureDesktopFrame).Times(0);
  EXPECT_CALL(*rig.volume, apply).Times(0);
  EXPECT_CALL(*rig.files, receive).Times(0);

  // Members they may carry are never read.
  RemoteApplicationPayload resize{.type = Type::terminalResize};
  resize.terminalResize = TerminalResizeCommand{.tmuxSessionName = "main", .columns = 80};
  RemoteApplicationPayload output{.type = Type::terminalOutput};
  output.terminalOutput = TerminalOutputEvent{.text = "ls"};
  RemoteApplicationPayload error{.type = Type::errorNotice};
  error.errorMessage = "boom";
  RemoteApplicationPayload volume{.type = Type::volumeStatus};
  volume.volumeStatus = MacVolumeStatus{.level = 10};
  for (const auto& payload : {resize, output, error, volume}) {
    EXPECT_THAT(rig.send(payload), ElementsAre(kPong)) << rawValue(payload.type);
  }
  for (Type type :
       {Type::aiStreamChunk, Type::projectShortcutResult, Type::macStatusResponse,
        Type::desktopDisplayListResponse, Type::desktopFrameResponse, Type::desktopInputAck,
        Type::macPermissionStatus, Type::approvalRequiredNotice, Type::ping, Type::pong,
        Type::fileTransferResult, Type::pairingInviteResponse}) {
    EXPECT_THAT(rig.send(type), ElementsAre(kPong)) << rawValue(type);
  }
}

TEST_F(PayloadDispatchTest, RequestsWithoutTheirMemberGetNoReply) {
  EXPECT_CALL(*rig.terminalHub, openLiveTerminalStream).Times(0);
  EXPECT_CALL(*rig.desktopHub, openLiveDesktopStream).Times(0);
  EXPECT_CALL(*rig.audioHub, openLiveAudioStream).Times(0);
  for (Type type : {Type::terminalInput, Type::tmuxSessionControl, Type::aiPromptRequest,
                    Type::projectShortcutAction, Type::desktopInputEvent, Type::macPermissionPrompt,
                    Type::approvalDecisionSubmit, Type::terminalStreamOpen,
                    Type::terminalStreamData, Type::desktopStreamOpen, Type::desktopStreamData,
                    Type::audioStreamOpen, Type::audioStreamData}) {
    EXPECT_THAT(rig.send(type), IsEmpty()) << rawValue(type);
  }
}

// ---- terminal input and tmux control ----

TEST_F(PayloadDispatchTest, TerminalInputAnswersAHeldCommandWithTheNoticeCarryingTheOutput) {
  const TerminalInputCommand command{.tmuxSessionName = "main", .rawText = "rm -rf build"};
  const TerminalOutputEvent notice{
      .tmuxSessionName = "main", .text = "held", .isGatedNotice = true};
  const SensitiveCommandApprovalItem held{.id = "A-1", .tmuxSessionName = "main"};
  EXPECT_CALL(*rig.tmux,
              handleTerminalInput(command, rig.phone.deviceId(), Ref(*rig.harness.approvalQueue),
                                  Ref(*rig.harness.auditLogger)))
      .WillOnce(Return(TmuxPTYController::TerminalInputOutcome{notice, held}))
      .WillOnce(Return(TmuxPTYController::TerminalInputOutcome{std::nullopt, held}))
      .WillOnce(Return(TmuxPTYController::TerminalInputOutcome{notice, std::nullopt}))
      .WillOnce(Return(TmuxPTYController::TerminalInputOutcome{}));
  RemoteApplicationPayload request{.type = Type::terminalInput};
  request.terminalInput = command;

  RemoteApplicationPayload heldWithOutput{.type = Type::approvalRequiredNotice};
  heldWithOutput.approvalPending = held;
  heldWithOutput.terminalOutput = notice;
  EXPECT_THAT(rig.send(request), ElementsAre(heldWithOutput));
  RemoteApplicationPayload heldAlone{.type = Type::approvalRequiredNotice};
  heldAlone.approvalPending = held;
  EXPECT_THAT(rig.send(request), ElementsAre(heldAlone));
  RemoteApplicationPayload outputOnly{.type = Type::terminalOutput};
  outputOnly.terminalOutput = notice;
  EXPECT_THAT(rig.send(request), ElementsAre(outputOnly));
  EXPECT_THAT(rig.send(request), IsEmpty());
}

TEST_F(PayloadDispatchTest, TerminalInputRefusedByTheControllerReachesTheFrontUnchanged) {
  EXPECT_CALL(*rig.tmux, handleTerminalInput)
      .WillOnce(Throw(SecurityPolicyError::commandForbiddenBySecurityRule("raw disk write")));
  RemoteApplicationPayload request{.type = Type::terminalInput};
  request.terminalInput = TerminalInputCommand{.tmuxSessionName = "main", .rawText = "dd"};

  EXPECT_EQ(rig.refusal(request), "Command blocked by security invariant: raw disk write");
}

TEST_F(PayloadDispatchTest, TmuxControlEnsuresAndCapturesWhateverTheAction) {
  const TerminalOutputEvent capture{.tmuxSessionName = "work", .text = "$ "};
  EXPECT_CALL(*rig.tmux, ensureAndCaptureTmuxSession("work", Optional(std::string("/src/app"))))
      .Times(3)
      .WillRepeatedly(Return(capture));
  RemoteApplicationPayload expected{.type = Type::terminalOutput};
  expected.terminalOutput = capture;

  for (TmuxActionType action : allCases<TmuxActionType>()) {
    RemoteApplicationPayload request{.type = Type::tmuxSessionControl};
    request.tmuxControl = TmuxSessionControlCommand{
        .action = action, .sessionName = "work", .projectPath = "/src/app"};
    EXPECT_THAT(rig.send(request), ElementsAre(expected));
  }
}

// ---- AI prompts ----

TEST_F(PayloadDispatchTest, AIPromptIsAuditedFirstAndEveryChunkBecomesOneReplyInOrder) {
  const QuillaneAIPromptRequest prompt{
      .requestId = "r-1", .prompt = "why", .selectedAgentId = "ql-auto"};
  const std::vector<QuillaneAIStreamChunk> chunks{
      {.requestId = "r-1", .deltaText = "header"},
      {.requestId = "r-1", .deltaText = "because"},
      {.requestId = "r-1", .isCompleted = true, .executionDurationMs = 12},
  };
  rig.harness.time->setWallClock(EnvelopeTestRig::kStart + 42);
  EXPECT_CALL(*rig.ai, executeStreamingPrompt(prompt, true, _, _))
      .WillOnce(Invoke(
          [&](const auto&, bool, const QuillaneAIBridge::ChunkCallback& onChunk, std::stop_token) {
            // The prompt was audited before the bridge ran.
            EXPECT_EQ(rig.harness.lastAuditEntry().eventCategory, "QUILLANE_AI");
            for (const auto& chunk : chunks) onChunk(chunk);
          }));
  RemoteApplicationPayload request{.type = Type::aiPromptRequest};
  request.aiRequest = prompt;

  auto replies = rig.send(request);
  ASSERT_THAT(replies, SizeIs(3));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    RemoteApplicationPayload expected{.type = Type::aiStreamChunk};
    expected.aiStreamChunk = chunks[i];
    EXPECT_EQ(replies[i], expected);
  }
  const SanitizedAuditLogEntry entry = rig.harness.lastAuditEntry();
  EXPECT_EQ(entry.deviceId, rig.phone.deviceId());
  EXPECT_EQ(entry.outcome, "STREAM_STARTED");
  EXPECT_EQ(entry.sanitizedSummary, "AI prompt routed via agent=ql-auto project=default");
  EXPECT_EQ(entry.timestamp, rig.harness.now());  // the clock, not the request's time
}

// ---- project actions ----

struct ProjectActionCase {
  ProjectShortcutStatusResult result;
  std::string outcome;
  std::string summary;

  friend void PrintTo(const ProjectActionCase& c, std::ostream* os) { *os << c.outcome; }
};

class ProjectActionTest : public ::testing::TestWithParam<ProjectActionCase> {};

TEST_P(ProjectActionTest, TheAuditOutcomeSaysWhatHappened) {
  EnvelopeTestRig rig;
  const ProjectShortcutCommand command{.projectId = "app",
                                       .action = ProjectShortcutActionKind::openTmuxWorkspace};
  EXPECT_CALL(*rig.projects, executeShortcutCommand(command, Eq(rig.tmux.get())))
      .WillOnce(Return(GetParam().result));
  RemoteApplicationPayload request{.type = Type::projectShortcutAction};
  request.projectAction = command;
  RemoteApplicationPayload expected{.type = Type::projectShortcutResult};
  expected.projectResult = GetParam().result;

  EXPECT_THAT(rig.send(request), ElementsAre(expected));
  const SanitizedAuditLogEntry entry = rig.harness.lastAuditEntry();
  EXPECT_EQ(entry.eventCategory, "PROJECT_SHORTCUT");
  EXPECT_EQ(entry.deviceId, rig.phone.deviceId());
  EXPECT_EQ(entry.outcome, GetParam().outcome);
  EXPECT_EQ(entry.sanitizedSummary, GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ProjectActionTest,
    ::testing::Values(
        ProjectActionCase{{.project = {.id = "app", .title = "App", .directoryPath = "/src/app"},
                           .directoryExists = true,
                           .gitBranch = "main"},
                          "SUCCESS",
                          "Executed shortcut OPEN_TMUX_WORKSPACE for project App"},
        ProjectActionCase{{.project = {.id = "app", .title = "Unknown project"},
                           .gitBranch = "unavailable",
                           .gitSummary = "This project is not listed in /p.json on the Mac."},
                          "PROJECT_NOT_FOUND",
                          "Shortcut OPEN_TMUX_WORKSPACE not run: project app is not listed"},
        ProjectActionCase{
            {.project = {.id = "app", .title = "App", .directoryPath = "/src/gone"},
             .gitBranch = "unavailable",
             .gitSummary = "Directory not found at /src/gone"},
            "FOLDER_MISSING",
            "Shortcut OPEN_TMUX_WORKSPACE not run for project App: its folder is missing"}),
    [](const auto& info) { return info.param.outcome; });

// ---- live streams ----

TEST_F(PayloadDispatchTest, StreamOpensAreRoutedToTheirHubAndAnswerWithItsOnePayload) {
  RemoteApplicationPayload terminal{.type = Type::terminalStreamOpen};
  terminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = "main"};
  RemoteApplicationPayload desktop{.type = Type::desktopStreamOpen};
  desktop.desktopStream = DesktopStreamFrame{.streamId = "v-1"};
  RemoteApplicationPayload audio{.type = Type::audioStreamOpen};
  audio.audioStream = AudioStreamFrame{.streamId = "a-1", .listen = true};
  RemoteApplicationPayload terminalReply = terminal;
  terminalReply.terminalStream->ended = true;
  RemoteApplicationPayload desktopReply = desktop;
  desktopReply.desktopStream->width = 1280;
  RemoteApplicationPayload audioReply = audio;
  audioReply.audioStream->notice = "ok";

  auto session = rig.harness.pushRouter->liveSessionContext(sessionId(), rig.now);
  const std::string sender = rig.phone.deviceId();
  const CapabilityAuthorizationPolicy policy = rig.capabilityStore->currentPolicy();
  EXPECT_CALL(*rig.terminalHub,
              openLiveTerminalStream(*terminal.terminalStream, session, "chan-test", sender, false))
      .WillOnce(Return(terminalReply));
  EXPECT_CALL(*rig.desktopHub,
              openLiveDesktopStream(*desktop.desktopStream, session, "chan-test", sender, policy))
      .WillOnce(Return(desktopReply));
  EXPECT_CALL(*rig.audioHub,
              openLiveAudioStream(*audio.audioStream, session, "chan-test", sender, policy))
      .WillOnce(Return(audioReply));

  EXPECT_THAT(rig.send(terminal), ElementsAre(terminalReply));
  EXPECT_THAT(rig.send(desktop), ElementsAre(desktopReply));
  EXPECT_THAT(rig.send(audio), ElementsAre(audioReply));
}

TEST_F(PayloadDispatchTest, StreamDataReachesItsHubInArrivalOrderWithoutReplies) {
  rig.changePolicy({.terminalExecutionAuthorized = true});
  const CapabilityAuthorizationPolicy policy = rig.capabilityStore->currentPolicy();
  const std::string sender = rig.phone.deviceId();
  {
    InSequence order;
    EXPECT_CALL(*rig.audioHub,
                handleLiveAudioClientFrame(AudioStreamFrame{.streamId = "a", .sequence = 1},
                                           sessionId(), "chan-test", policy));
    EXPECT_CALL(*rig.audioHub,
                handleLiveAudioClientFrame(AudioStreamFrame{.streamId = "a", .sequence = 2},
                                           sessionId(), "chan-test", policy));
    EXPECT_CALL(*rig.terminalHub,
                handleLiveTerminalInput(TerminalStreamFrame{.tmuxSessionName = "main"}, sessionId(),
                                        "chan-test", true));
    EXPECT_CALL(*rig.desktopHub,
                handleLiveDesktopClientFrame(DesktopStreamFrame{.streamId = "v", .ackSequence = 4},
                                             sessionId(), "chan-test", sender, policy, true, _));
  }
  for (std::uint64_t sequence : {1, 2}) {
    RemoteApplicationPayload data{.type = Type::audioStreamData};
    data.audioStream = AudioStreamFrame{.streamId = "a", .sequence = sequence};
    EXPECT_THAT(rig.send(data), IsEmpty());
  }
  RemoteApplicationPayload keys{.type = Type::terminalStreamData};
  keys.terminalStream = TerminalStreamFrame{.tmuxSessionName = "main"};
  EXPECT_THAT(rig.send(keys), IsEmpty());
  RemoteApplicationPayload ack{.type = Type::desktopStreamData};
  ack.desktopStream = DesktopStreamFrame{.streamId = "v", .ackSequence = 4};
  EXPECT_THAT(rig.send(ack, /*dryRun=*/true), IsEmpty());
}

TEST_F(PayloadDispatchTest, StreamClosesNameOneStreamOrTheWholeSessionAndAlwaysPong) {
  {
    InSequence order;
    EXPECT_CALL(*rig.terminalHub,
                closeLiveTerminalStream(sessionId(), "dev shell!", "closed by phone"));
    EXPECT_CALL(*rig.desktopHub, closeLiveDesktopStream(sessionId(), "v-1", "closed by phone"));
    EXPECT_CALL(*rig.desktopHub,
                closeLiveDesktopStreams(ElementsAre(sessionId()), "closed by phone"))
        .Times(2);
    EXPECT_CALL(*rig.audioHub, closeLiveAudioStream(sessionId(), "a-1", "closed by phone"));
    EXPECT_CALL(*rig.audioHub, closeLiveAudioStreams(ElementsAre(sessionId()), "closed by phone"));
  }
  EXPECT_CALL(*rig.terminalHub, closeLiveTerminalStreams).Times(0);

  RemoteApplicationPayload terminal{.type = Type::terminalStreamClose};
  terminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = "dev shell!"};
  RemoteApplicationPayload oneVideo{.type = Type::desktopStreamClose};
  oneVideo.desktopStream = DesktopStreamFrame{.streamId = "v-1"};
  RemoteApplicationPayload anyVideo{.type = Type::desktopStreamClose};
  anyVideo.desktopStream = DesktopStreamFrame{.streamId = ""};
  RemoteApplicationPayload oneAudio{.type = Type::audioStreamClose};
  oneAudio.audioStream = AudioStreamFrame{.streamId = "a-1"};
  for (const auto& payload :
       {terminal, RemoteApplicationPayload{.type = Type::terminalStreamClose}, oneVideo, anyVideo,
        RemoteApplicationPayload{.type = Type::desktopStreamClose}, oneAudio,
        RemoteApplicationPayload{.type = Type::audioStreamClose}}) {
    EXPECT_THAT(rig.send(payload), ElementsAre(kPong)) << rawValue(payload.type);
  }
}

}  // namespace
}  // namespace quillane
