#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_process_info.h"
#include "test_support/envelope_test_rig.h"
#include "test_support/fake_connectors.h"

namespace quillane {
namespace {

using ::testing::_;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Return;
using ::testing::SizeIs;

using Type = ApplicationPayloadType;

const MacDisplayDescriptor kDisplay{
    .displayID = 7, .name = "Main", .widthPoints = 1512, .heightPoints = 982, .isMain = true};

TEST(StatusReplyTest, EachProbeRunsOnceInOrderAndFillsItsMember) {
  EnvelopeTestRig rig;
  auto relay = std::make_shared<FakeOutboundRelayConnector>();
  relay->setConnected(true);
  rig.harness.pushRouter->setOutboundRelayConnector(relay);
  TestPhone second;
  second.registerWith(*rig.harness.deviceRegistry);
  rig.harness.time->setWallClock(EnvelopeTestRig::kStart + 5);

  const HostProcessInfo host = HostProcessInfo::current();
  const double totalGB = static_cast<double>(host.physicalMemoryBytes) / 1073741824.0;
  const MacStatusCollector::AgentTable agents{
      .agents = {{.agentId = "ql-auto", .pinnedModel = "m1"}},
      .roleByModel = {{"m1", {"ql-auto"}}},
  };
  const MacStatusCollector::LocalModels models{
      .reachable = true, .models = {{.name = "m1", .assignedRoles = {"ql-auto"}}}};
  const ActiveTmuxSessionInfo tmuxSession{.name = "main", .windowCount = 2};
  const ProjectShortcutDefinition project{.id = "app", .title = "App", .directoryPath = "/a"};
  {
    InSequence order;
    EXPECT_CALL(*rig.screen, isScreenRecordingGranted()).WillOnce(Return(true));
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(false)).WillOnce(Return(false));
    EXPECT_CALL(*rig.input, isMacSessionScreenLocked()).WillOnce(Return(true));
    EXPECT_CALL(*rig.screen, listDisplays()).WillOnce(Return(std::vector{kDisplay}));
    EXPECT_CALL(*rig.screen, listVisibleApplicationNames())
        .WillOnce(Return(std::vector<std::string>{"Terminal"}));
    EXPECT_CALL(*rig.status, readUsedMemoryGB(DoubleEq(totalGB))).WillOnce(Return(7.25));
    EXPECT_CALL(*rig.status, readCPULoadPercent(host.activeProcessorCount)).WillOnce(Return(37.5));
    EXPECT_CALL(*rig.status, readAppleSiliconBrandString()).WillOnce(Return("Test Chip"));
    EXPECT_CALL(*rig.status, loadOpenCodeAgents()).WillOnce(Return(agents));
    EXPECT_CALL(*rig.status, queryLocalOllamaModels(agents.roleByModel)).WillOnce(Return(models));
    EXPECT_CALL(*rig.status, queryActiveTmuxSessions()).WillOnce(Return(std::vector{tmuxSession}));
    EXPECT_CALL(*rig.status, loadProjectShortcuts()).WillOnce(Return(std::vector{project}));
  }

  auto replies = rig.send(Type::macStatusRequest);
  ASSERT_THAT(replies, SizeIs(1));
  ASSERT_EQ(replies[0].type, Type::macStatusResponse);
  ASSERT_TRUE(replies[0].macStatus);
  const MacSystemStatusSnapshot& status = *replies[0].macStatus;
  EXPECT_EQ(status.hostname, host.hostName);
  EXPECT_EQ(status.chipDescription, "Test Chip");
  EXPECT_TRUE(status.isOnline);
  EXPECT_EQ(status.executionPolicyMode, ExecutionPolicyMode::gatedApprovalRequired);
  EXPECT_EQ(status.capabilities, rig.capabilityStore->currentPolicy());
  EXPECT_EQ(status.tccPermissions, (MacTCCPermissionSnapshot{.screenRecordingGranted = true,
                                                             .accessibilityGranted = false,
                                                             .sessionScreenLocked = true}));
  EXPECT_THAT(status.displays, ElementsAre(kDisplay));
  EXPECT_THAT(status.visibleApps, ElementsAre("Terminal"));
  EXPECT_TRUE(status.outboundRelayConnected);
  EXPECT_EQ(status.cpuCoreCount, host.activeProcessorCount);
  EXPECT_EQ(status.cpuLoadPercent, 37.5);
  EXPECT_EQ(status.memoryTotalGB, std::round(totalGB * 10) / 10);
  EXPECT_EQ(status.memoryUsedGB, 7.3);  // rounded half away from zero
  EXPECT_TRUE(status.ollamaReachable);
  EXPECT_EQ(status.installedModels, models.models);
  EXPECT_EQ(status.agents, agents.agents);
  EXPECT_EQ(status.opencodeVersion, "1.19.0");
  EXPECT_THAT(status.tmuxSessions, ElementsAre(tmuxSession));
  EXPECT_EQ(status.activeEncryptedSessions, 1);
  EXPECT_EQ(status.pairedDeviceCount, 2);
  EXPECT_EQ(status.timestamp, rig.harness.now());
  EXPECT_THAT(status.projectShortcuts, Optional(ElementsAre(project)));
}

TEST(StatusReplyTest, WithoutHostServicesTheReportShowsTheFallbacksAndNothingGranted) {
  EnvelopeTestRig rig({.withServices = false});

  auto replies = rig.send(Type::macStatusRequest);
  ASSERT_THAT(replies, SizeIs(1));
  const MacSystemStatusSnapshot& status = *replies[0].macStatus;
  EXPECT_FALSE(status.outboundRelayConnected);  // no relay connector
  EXPECT_EQ(status.executionPolicyMode, ExecutionPolicyMode::gatedApprovalRequired);
  EXPECT_EQ(status.tccPermissions, (MacTCCPermissionSnapshot{.sessionScreenLocked = true}));
  EXPECT_THAT(status.displays, IsEmpty());
  EXPECT_EQ(status.cpuLoadPercent, 8.5);
  EXPECT_EQ(status.chipDescription, "Apple M5 Max");
  const double totalGB =
      static_cast<double>(HostProcessInfo::current().physicalMemoryBytes) / 1073741824.0;
  EXPECT_EQ(status.memoryUsedGB, std::round(std::min(24.0, totalGB) * 10) / 10);
  EXPECT_FALSE(status.ollamaReachable);
  EXPECT_THAT(status.agents, IsEmpty());
  EXPECT_THAT(status.tmuxSessions, IsEmpty());
  EXPECT_THAT(status.projectShortcuts, Optional(IsEmpty()));
  EXPECT_TRUE(status.isOnline);
  EXPECT_EQ(status.opencodeVersion, "1.19.0");
}

TEST(DisplayListReplyTest, ListsTheDisplaysThenReadsThePermissionState) {
  EnvelopeTestRig rig;
  {
    InSequence order;
    EXPECT_CALL(*rig.screen, listDisplays()).WillOnce(Return(std::vector{kDisplay}));
    EXPECT_CALL(*rig.screen, isScreenRecordingGranted()).WillOnce(Return(true));
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(false)).WillOnce(Return(true));
    EXPECT_CALL(*rig.input, isMacSessionScreenLocked()).WillOnce(Return(false));
  }
  RemoteApplicationPayload expected{.type = Type::desktopDisplayListResponse};
  expected.displayList = std::vector{kDisplay};
  expected.tccSnapshot =
      MacTCCPermissionSnapshot{.screenRecordingGranted = true, .accessibilityGranted = true};

  EXPECT_THAT(rig.send(Type::desktopDisplayListRequest), ElementsAre(expected));
}

struct PromptCase {
  bool screenRecording;
  bool accessibility;

  friend void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << (c.screenRecording ? "screen" : "no_screen")
        << (c.accessibility ? "_input" : "_no_input");
  }
};

class PermissionPromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PermissionPromptTest, AsksForWhatTheSwitchesSayThenReportsTheStateAtThatMoment) {
  EnvelopeTestRig rig;
  const PromptCase c = GetParam();
  // The phone's reply never waits for the owner's answer (a desktop's dialog waits minutes).
  EXPECT_CALL(*rig.screen, awaitScreenRecordingAnswer()).Times(0);
  EXPECT_CALL(*rig.input, awaitAccessibilityAnswer()).Times(0);
  {
    InSequence order;
    EXPECT_CALL(*rig.screen, requestScreenRecordingAccess()).Times(c.screenRecording ? 1 : 0);
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(true)).Times(c.accessibility ? 1 : 0);
    EXPECT_CALL(*rig.screen, isScreenRecordingGranted()).WillOnce(Return(false));
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(false)).WillOnce(Return(true));
    EXPECT_CALL(*rig.input, isMacSessionScreenLocked()).WillOnce(Return(true));
  }
  RemoteApplicationPayload request{.type = Type::macPermissionPrompt};
  request.permissionPrompt = MacPermissionPromptCommand{.requestScreenRecording = c.screenRecording,
                                                        .requestAccessibility = c.accessibility};
  RemoteApplicationPayload expected{.type = Type::macPermissionStatus};
  expected.tccSnapshot =
      MacTCCPermissionSnapshot{.accessibilityGranted = true, .sessionScreenLocked = true};

  EXPECT_THAT(rig.send(request), ElementsAre(expected));
}

INSTANTIATE_TEST_SUITE_P(Switches, PermissionPromptTest,
                         ::testing::Values(PromptCase{false, false}, PromptCase{true, false},
                                           PromptCase{false, true}, PromptCase{true, true}),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

TEST(PermissionPromptReplyTest, TheOwnersConsoleWaitsForTheAnswersBeforeReadingTheState) {
  EnvelopeTestRig rig;
  {
    InSequence order;
    EXPECT_CALL(*rig.screen, requestScreenRecordingAccess());
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(true));
    EXPECT_CALL(*rig.screen, awaitScreenRecordingAnswer());
    EXPECT_CALL(*rig.input, awaitAccessibilityAnswer());
    EXPECT_CALL(*rig.screen, isScreenRecordingGranted()).WillOnce(Return(true));
    EXPECT_CALL(*rig.input, isAccessibilityTrusted(false)).WillOnce(Return(true));
  }
  const auto answered = rig.coordinator->askForPermissions();
  EXPECT_TRUE(answered.state.screenRecordingGranted);
  EXPECT_TRUE(answered.state.accessibilityGranted);
  EXPECT_EQ(answered.notGranted, std::nullopt);
}

// A dialog that failed or went unanswered grants nothing, though the desktop's services answer.
TEST(PermissionPromptReplyTest, ADialogThatGrantedNothingReadsNotGrantedAndSaysWhy) {
  EnvelopeTestRig rig;
  const std::string why = "The desktop portal did not answer to start. Not granted.";
  EXPECT_CALL(*rig.screen, awaitScreenRecordingAnswer()).WillOnce(Return(why));
  EXPECT_CALL(*rig.input, awaitAccessibilityAnswer()).WillOnce(Return(why));
  EXPECT_CALL(*rig.screen, isScreenRecordingGranted()).WillRepeatedly(Return(true));
  EXPECT_CALL(*rig.input, isAccessibilityTrusted(_)).WillRepeatedly(Return(true));
  const auto answered = rig.coordinator->askForPermissions();
  EXPECT_FALSE(answered.state.screenRecordingGranted);
  EXPECT_FALSE(answered.state.accessibilityGranted);
  EXPECT_EQ(answered.notGranted, why);
}

TEST(PermissionPromptReplyTest, WithoutItsMemberNothingIsAskedAndNothingAnswered) {
  EnvelopeTestRig rig;
  EXPECT_CALL(*rig.screen, requestScreenRecordingAccess()).Times(0);
  EXPECT_CALL(*rig.input, isAccessibilityTrusted(_)).Times(0);

  EXPECT_THAT(rig.send(Type::macPermissionPrompt), IsEmpty());
}

}  // namespace
}  // namespace quillane
