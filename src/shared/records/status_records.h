#pragma once

// The computer's status report with the lists it nests, questions to the local AI model with
// the answer streamed back in pieces, and the owner's project shortcuts with their actions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"
#include "shared/records/desktop_records.h"
#include "shared/records/policy_records.h"
#include "shared/text/date.h"

namespace quillane {

// One AI agent of the built-in agent table. Its identity is `agentId`.
struct QuillaneAgentDescriptor {
  std::string agentId{};  // "ql-" and a lower-case word; "ql-auto" picks a specialist itself
  std::string taskRole{};
  std::string pinnedModel{};  // used unless a request names another model
  std::string description{};
  bool isReadOnly = false;

  const std::string& id() const { return agentId; }

  bool operator==(const QuillaneAgentDescriptor&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static QuillaneAgentDescriptor decodeMembers(const JsonObjectReader& in);
};

// One local AI model. Its identity is `name`.
struct OllamaModelInfo {
  std::string name{};
  std::string sizeDescription{};
  std::vector<std::string> assignedRoles{};  // agent ids that pin the model, or a placeholder
  bool isLoadedInMemory = false;

  const std::string& id() const { return name; }

  bool operator==(const OllamaModelInfo&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static OllamaModelInfo decodeMembers(const JsonObjectReader& in);
};

// One session of the isolated tmux server. Its identity is `name`.
struct ActiveTmuxSessionInfo {
  std::string name{};
  std::int64_t windowCount = 0;
  bool attached = false;
  std::string workingDirectory{};

  const std::string& id() const { return name; }

  bool operator==(const ActiveTmuxSessionInfo&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static ActiveTmuxSessionInfo decodeMembers(const JsonObjectReader& in);
};

// One of the owner's projects. Every member is present on the wire; the project store fills
// defaults for what the owner's project file leaves out.
struct ProjectShortcutDefinition {
  std::string id{};
  std::string title{};
  std::string subtitle{};
  std::string directoryPath{};  // absolute
  std::string defaultTmuxSession{};
  std::string recommendedAgentId{};  // "ql-auto" for the automatic choice
  std::string stackBadge{};

  bool operator==(const ProjectShortcutDefinition&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static ProjectShortcutDefinition decodeMembers(const JsonObjectReader& in);
};

// The computer's status report.
struct MacSystemStatusSnapshot {
  std::string hostname{};
  std::string chipDescription{};
  bool isOnline = true;
  ExecutionPolicyMode executionPolicyMode{};
  CapabilityAuthorizationPolicy capabilities{};
  MacTCCPermissionSnapshot tccPermissions{};
  std::vector<MacDisplayDescriptor> displays{};
  std::vector<std::string> visibleApps{};
  bool outboundRelayConnected = false;
  std::int64_t cpuCoreCount = 0;
  double cpuLoadPercent = 0;  // one-minute load over all cores, to the nearest tenth
  double memoryTotalGB = 0;   // units of 2^30 bytes, to the nearest tenth
  double memoryUsedGB = 0;
  bool ollamaReachable = false;
  std::string opencodeVersion{};
  bool quillaneAILauncherPresent = false;
  std::vector<OllamaModelInfo> installedModels{};
  std::vector<QuillaneAgentDescriptor> agents{};  // in the order of the built-in agent table
  std::vector<ActiveTmuxSessionInfo> tmuxSessions{};
  std::int64_t activeEncryptedSessions = 0;
  std::int64_t pairedDeviceCount = 0;
  Date timestamp{};
  // Always filled by this computer, an empty list when the owner has no projects.
  std::optional<std::vector<ProjectShortcutDefinition>> projectShortcuts{};

  bool operator==(const MacSystemStatusSnapshot&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacSystemStatusSnapshot decodeMembers(const JsonObjectReader& in);
};

enum class ProjectShortcutActionKind { inspectGitAndFiles, openTmuxWorkspace, runSafeDiagnostic };

template <>
struct EnumTraits<ProjectShortcutActionKind> {
  static constexpr std::string_view name = "ProjectShortcutActionKind";
  static constexpr std::array cases{
      std::pair{ProjectShortcutActionKind::inspectGitAndFiles,
                std::string_view("INSPECT_GIT_AND_FILES")},
      std::pair{ProjectShortcutActionKind::openTmuxWorkspace,
                std::string_view("OPEN_TMUX_WORKSPACE")},
      std::pair{ProjectShortcutActionKind::runSafeDiagnostic,
                std::string_view("RUN_SAFE_DIAGNOSTIC")},
  };
};

// The phone asks for an action on one project.
struct ProjectShortcutCommand {
  std::string projectId{};
  ProjectShortcutActionKind action{};

  bool operator==(const ProjectShortcutCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static ProjectShortcutCommand decodeMembers(const JsonObjectReader& in);
};

// The answer to a project action. A failure (project not listed, folder missing) is explained
// in one sentence in `gitSummary`.
struct ProjectShortcutStatusResult {
  ProjectShortcutDefinition project{};
  bool directoryExists = false;
  std::string gitBranch{};
  std::string gitSummary{};
  std::vector<std::string> recentCommits{};  // at most 3, newest first
  std::vector<std::string> keyFiles{};       // at most 8, sorted
  bool tmuxSessionReady = false;
  Date checkedAt{};

  bool operator==(const ProjectShortcutStatusResult&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static ProjectShortcutStatusResult decodeMembers(const JsonObjectReader& in);
};

// A question to the local AI model.
struct QuillaneAIPromptRequest {
  std::string requestId{};  // repeated in every piece of the answer
  std::string prompt{};
  std::string selectedAgentId{};  // "ql-auto" lets this computer choose
  std::optional<std::string> overrideModel{};
  std::optional<std::string> projectPath{};

  bool operator==(const QuillaneAIPromptRequest&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static QuillaneAIPromptRequest decodeMembers(const JsonObjectReader& in);
};

// One piece of an answer; the phone appends the pieces in arrival order.
struct QuillaneAIStreamChunk {
  std::string requestId{};
  std::string activeAgentId{};
  std::string delegatedTaskRole{};
  std::string activeOllamaModel{};
  std::string deltaText{};
  bool isCompleted = false;                           // true only in the last piece
  std::optional<std::int64_t> executionDurationMs{};  // in the last piece

  bool operator==(const QuillaneAIStreamChunk&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static QuillaneAIStreamChunk decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
