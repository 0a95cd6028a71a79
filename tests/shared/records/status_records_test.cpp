#include "shared/records/status_records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/records/record_json_checks.h"

namespace quillane {
namespace {

using checks::expectEachEditRefused;
using checks::expectEveryKeyRequired;
using checks::expectWireRoundTrip;
using checks::JsonEdit;
using checks::wireKeys;
using Keys = std::set<std::string>;

const Date kWhen = checks::kWireDate;

QuillaneAgentDescriptor autoAgent() {
  return {"ql-auto", "Dispatcher", "qwen2.5-coder:7b", "Picks the specialist for a question.",
          true};
}

ProjectShortcutDefinition project() {
  return {"vestrel", "Vestrel", "Companion daemon", "/home/owner/src/vestrel", "vestrel",
          "ql-auto", "C++"};
}

MacSystemStatusSnapshot report() {
  return {"studio",
          "AMD Ryzen 9 7950X",
          true,
          ExecutionPolicyMode::ownerApprovedInteractive,
          {true, false, true, true, std::nullopt, false, kWhen},
          {true, false, false},
          {{1, "DP-1", 2560, 1440, 1.0, true}},
          {"Terminal", "Firefox"},
          true,
          16,
          12.3,
          62.7,
          20.1,
          true,
          "0.5.1",
          false,
          {{"qwen2.5-coder:7b", "4.7 GB", {"ql-auto"}, false}},
          {autoAgent()},
          {{"work", 3, true, "/home/owner"}},
          2,
          1,
          kWhen,
          std::vector{project()}};
}

ProjectShortcutStatusResult projectResult() {
  return {project(),
          true,
          "main",
          "2 modified",
          {"a1b2c3d Add status", "0f9e8d7 Start"},
          {"CMakeLists.txt", "src"},
          true,
          kWhen};
}

QuillaneAIStreamChunk lastAnswerPiece() {
  return {"req-1", "ql-auto", "Dispatcher", "qwen2.5-coder:7b", "done.", true, 1840};
}

TEST(StatusRecords, RoundTrip) {
  expectWireRoundTrip(report());
  auto noProjects = report();
  noProjects.projectShortcuts.reset();
  expectWireRoundTrip(noProjects);
  expectWireRoundTrip(projectResult());
  expectWireRoundTrip(
      ProjectShortcutCommand{"vestrel", ProjectShortcutActionKind::openTmuxWorkspace});
  expectWireRoundTrip(QuillaneAIPromptRequest{"req-1", "Why?", "ql-auto", "llama3", "/src/x"});
  expectWireRoundTrip(lastAnswerPiece());
}

TEST(StatusRecords, ExactKeys) {
  EXPECT_EQ(wireKeys(report()), (Keys{"hostname",
                                      "chipDescription",
                                      "isOnline",
                                      "executionPolicyMode",
                                      "capabilities",
                                      "tccPermissions",
                                      "displays",
                                      "visibleApps",
                                      "outboundRelayConnected",
                                      "cpuCoreCount",
                                      "cpuLoadPercent",
                                      "memoryTotalGB",
                                      "memoryUsedGB",
                                      "ollamaReachable",
                                      "opencodeVersion",
                                      "quillaneAILauncherPresent",
                                      "installedModels",
                                      "agents",
                                      "tmuxSessions",
                                      "activeEncryptedSessions",
                                      "pairedDeviceCount",
                                      "timestamp",
                                      "projectShortcuts"}));
  EXPECT_EQ(wireKeys(autoAgent()),
            (Keys{"agentId", "taskRole", "pinnedModel", "description", "isReadOnly"}));
  EXPECT_EQ(wireKeys(report().installedModels[0]),
            (Keys{"name", "sizeDescription", "assignedRoles", "isLoadedInMemory"}));
  EXPECT_EQ(wireKeys(report().tmuxSessions[0]),
            (Keys{"name", "windowCount", "attached", "workingDirectory"}));
  EXPECT_EQ(wireKeys(project()), (Keys{"id", "title", "subtitle", "directoryPath",
                                       "defaultTmuxSession", "recommendedAgentId", "stackBadge"}));
  EXPECT_EQ(wireKeys(ProjectShortcutCommand{}), (Keys{"projectId", "action"}));
  EXPECT_EQ(wireKeys(projectResult()),
            (Keys{"project", "directoryExists", "gitBranch", "gitSummary", "recentCommits",
                  "keyFiles", "tmuxSessionReady", "checkedAt"}));
  EXPECT_EQ(wireKeys(QuillaneAIPromptRequest{"r", "p", "a", "m", "d"}),
            (Keys{"requestId", "prompt", "selectedAgentId", "overrideModel", "projectPath"}));
  EXPECT_EQ(wireKeys(lastAnswerPiece()),
            (Keys{"requestId", "activeAgentId", "delegatedTaskRole", "activeOllamaModel",
                  "deltaText", "isCompleted", "executionDurationMs"}));
}

TEST(StatusRecords, NestedValuesAndEmptyListsOnTheWire) {
  auto bare = report();
  bare.projectShortcuts = std::vector<ProjectShortcutDefinition>{};
  bare.installedModels.clear();
  const Json json = encodeJson(bare, DateForm::wireMillis);
  EXPECT_EQ(json["projectShortcuts"], Json::array());
  EXPECT_EQ(json["installedModels"], Json::array());
  EXPECT_EQ(json["executionPolicyMode"], "OWNER_APPROVED_INTERACTIVE");
  EXPECT_EQ(json["timestamp"], 1765862201250);
  EXPECT_EQ(json["capabilities"]["terminalExecutionAuthorized"], true);
  EXPECT_FALSE(json["capabilities"].contains("audioAuthorized"));
  EXPECT_EQ(json["tccPermissions"]["screenRecordingGranted"], true);
  EXPECT_EQ(json["displays"][0]["displayID"], 1);

  ProjectShortcutStatusResult missing{project(), false, "",    "Project folder not found.",
                                      {},        {},    false, kWhen};
  EXPECT_EQ(encodeJsonText(missing, DateForm::wireMillis),
            R"({"checkedAt":1765862201250,"directoryExists":false,"gitBranch":"",)"
            R"("gitSummary":"Project folder not found.","keyFiles":[],"project":{)"
            R"("defaultTmuxSession":"vestrel","directoryPath":"/home/owner/src/vestrel",)"
            R"("id":"vestrel","recommendedAgentId":"ql-auto","stackBadge":"C++",)"
            R"("subtitle":"Companion daemon","title":"Vestrel"},"recentCommits":[],)"
            R"("tmuxSessionReady":false})");
}

TEST(StatusRecords, OptionalMembersMayBeMissingOrNull) {
  Json json = encodeJson(report(), DateForm::wireMillis);
  json.erase("projectShortcuts");
  EXPECT_FALSE(decodeJson<MacSystemStatusSnapshot>(json, DateForm::wireMillis).projectShortcuts);
  json["projectShortcuts"] = nullptr;
  EXPECT_FALSE(decodeJson<MacSystemStatusSnapshot>(json, DateForm::wireMillis).projectShortcuts);

  const char* prompt = R"({"prompt":"Why?","requestId":"r","selectedAgentId":"ql-auto"})";
  const auto request = decodeJsonText<QuillaneAIPromptRequest>(prompt, DateForm::wireMillis);
  EXPECT_FALSE(request.overrideModel || request.projectPath);
  EXPECT_EQ(encodeJsonText(request, DateForm::wireMillis), prompt);

  auto piece = lastAnswerPiece();
  piece.executionDurationMs.reset();
  Json pieceJson = encodeJson(piece, DateForm::wireMillis);
  EXPECT_FALSE(pieceJson.contains("executionDurationMs"));
  EXPECT_EQ(decodeJson<QuillaneAIStreamChunk>(pieceJson, DateForm::wireMillis), piece);
}

TEST(StatusRecords, WholeNumberDecodesIntoAFractionalMember) {
  Json json = encodeJson(report(), DateForm::wireMillis);
  json["cpuLoadPercent"] = 12;
  EXPECT_EQ(decodeJson<MacSystemStatusSnapshot>(json, DateForm::wireMillis).cpuLoadPercent, 12.0);
}

TEST(StatusRecords, EveryRequiredMemberIsRequired) {
  auto withoutProjects = report();
  withoutProjects.projectShortcuts.reset();
  expectEveryKeyRequired(withoutProjects);
  expectEveryKeyRequired(autoAgent());
  expectEveryKeyRequired(report().installedModels[0]);
  expectEveryKeyRequired(report().tmuxSessions[0]);
  expectEveryKeyRequired(project());
  expectEveryKeyRequired(ProjectShortcutCommand{});
  expectEveryKeyRequired(projectResult());
  expectEveryKeyRequired(QuillaneAIPromptRequest{"r", "p", "a", std::nullopt, std::nullopt});
  auto piece = lastAnswerPiece();
  piece.executionDurationMs.reset();
  expectEveryKeyRequired(piece);
}

TEST(StatusRecords, RefusesMalformedMembers) {
  expectEachEditRefused<MacSystemStatusSnapshot>(
      encodeJson(report(), DateForm::wireMillis),
      {
          {"/executionPolicyMode", "GATED"},
          {"/executionPolicyMode", "gated_approval_required"},
          {"/capabilities/desktopCaptureAuthorized", std::nullopt},
          {"/capabilities", true},
          {"/tccPermissions/sessionScreenLocked", std::nullopt},
          {"/displays/0/displayID", -1},
          {"/visibleApps/1", 7},
          {"/cpuCoreCount", 8.5},
          {"/cpuCoreCount", "8"},
          {"/cpuLoadPercent", "12.3"},
          {"/activeEncryptedSessions", 9223372036854775808ULL},
          {"/isOnline", 1},
          {"/timestamp", "2025-12-16T05:16:41Z"},
          {"/agents/0/isReadOnly", std::nullopt},
          {"/installedModels/0/assignedRoles", "ql-auto"},
          {"/tmuxSessions/0/windowCount", 1.5},
          {"/projectShortcuts/0/stackBadge", std::nullopt},
          {"/projectShortcuts", Json::object()},
      });
  expectEachEditRefused<ProjectShortcutCommand>(
      Json{{"projectId", "p"}, {"action", "INSPECT_GIT_AND_FILES"}},
      {{"/action", "inspect_git_and_files"}, {"/action", 0}, {"/projectId", 1}});
  expectEachEditRefused<ProjectShortcutStatusResult>(
      encodeJson(projectResult(), DateForm::wireMillis),
      {{"/project/stackBadge", std::nullopt}, {"/recentCommits", "x"}, {"/checkedAt", true}});
  expectEachEditRefused<QuillaneAIStreamChunk>(
      encodeJson(lastAnswerPiece(), DateForm::wireMillis),
      {{"/isCompleted", "true"}, {"/executionDurationMs", 1.5}, {"/deltaText", nullptr}});
  expectEachEditRefused<QuillaneAIPromptRequest>(
      Json{{"requestId", "r"}, {"prompt", "p"}, {"selectedAgentId", "a"}},
      {{"/overrideModel", 3}, {"/projectPath", Json::array()}});
}

TEST(StatusRecords, IdentityGetters) {
  EXPECT_EQ(autoAgent().id(), "ql-auto");
  EXPECT_EQ(report().installedModels[0].id(), "qwen2.5-coder:7b");
  EXPECT_EQ(report().tmuxSessions[0].id(), "work");
  EXPECT_FALSE(encodeJson(autoAgent(), DateForm::wireMillis).contains("id"));
}

TEST(ProjectShortcutActionKind, RawValuesAreExact) {
  using K = ProjectShortcutActionKind;
  const auto all = allCases<K>();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(rawValue(all[0]), "INSPECT_GIT_AND_FILES");
  EXPECT_EQ(rawValue(all[1]), "OPEN_TMUX_WORKSPACE");
  EXPECT_EQ(rawValue(all[2]), "RUN_SAFE_DIAGNOSTIC");
  EXPECT_EQ(enumFromRawValue<K>("RUN_SAFE_DIAGNOSTIC"), K::runSafeDiagnostic);
  EXPECT_FALSE(enumFromRawValue<K>("Run_Safe_Diagnostic"));
}

}  // namespace
}  // namespace quillane
