#include "shared/records/status_records.h"

namespace quillane {

void QuillaneAgentDescriptor::encodeMembers(JsonObjectWriter& out) const {
  out.required("agentId", agentId);
  out.required("taskRole", taskRole);
  out.required("pinnedModel", pinnedModel);
  out.required("description", description);
  out.required("isReadOnly", isReadOnly);
}

QuillaneAgentDescriptor QuillaneAgentDescriptor::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("agentId"),     in.required<std::string>("taskRole"),
      in.required<std::string>("pinnedModel"), in.required<std::string>("description"),
      in.required<bool>("isReadOnly"),
  };
}

void OllamaModelInfo::encodeMembers(JsonObjectWriter& out) const {
  out.required("name", name);
  out.required("sizeDescription", sizeDescription);
  out.required("assignedRoles", assignedRoles);
  out.required("isLoadedInMemory", isLoadedInMemory);
}

OllamaModelInfo OllamaModelInfo::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("name"),
      in.required<std::string>("sizeDescription"),
      in.required<std::vector<std::string>>("assignedRoles"),
      in.required<bool>("isLoadedInMemory"),
  };
}

void ActiveTmuxSessionInfo::encodeMembers(JsonObjectWriter& out) const {
  out.required("name", name);
  out.required("windowCount", windowCount);
  out.required("attached", attached);
  out.required("workingDirectory", workingDirectory);
}

ActiveTmuxSessionInfo ActiveTmuxSessionInfo::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("name"),
      in.required<std::int64_t>("windowCount"),
      in.required<bool>("attached"),
      in.required<std::string>("workingDirectory"),
  };
}

void ProjectShortcutDefinition::encodeMembers(JsonObjectWriter& out) const {
  out.required("id", id);
  out.required("title", title);
  out.required("subtitle", subtitle);
  out.required("directoryPath", directoryPath);
  out.required("defaultTmuxSession", defaultTmuxSession);
  out.required("recommendedAgentId", recommendedAgentId);
  out.required("stackBadge", stackBadge);
}

ProjectShortcutDefinition ProjectShortcutDefinition::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("id"),
      in.required<std::string>("title"),
      in.required<std::string>("subtitle"),
      in.required<std::string>("directoryPath"),
      in.required<std::string>("defaultTmuxSession"),
      in.required<std::string>("recommendedAgentId"),
      in.required<std::string>("stackBadge"),
  };
}

void MacSystemStatusSnapshot::encodeMembers(JsonObjectWriter& out) const {
  out.required("hostname", hostname);
  out.required("chipDescription", chipDescription);
  out.required("isOnline", isOnline);
  out.required("executionPolicyMode", executionPolicyMode);
  out.required("capabilities", capabilities);
  out.required("tccPermissions", tccPermissions);
  out.required("displays", displays);
  out.required("visibleApps", visibleApps);
  out.required("outboundRelayConnected", outboundRelayConnected);
  out.required("cpuCoreCount", cpuCoreCount);
  out.required("cpuLoadPercent", cpuLoadPercent);
  out.required("memoryTotalGB", memoryTotalGB);
  out.required("memoryUsedGB", memoryUsedGB);
  out.required("ollamaReachable", ollamaReachable);
  out.required("opencodeVersion", opencodeVersion);
  out.required("quillaneAILauncherPresent", quillaneAILauncherPresent);
  out.required("installedModels", installedModels);
  out.required("agents", agents);
  out.required("tmuxSessions", tmuxSessions);
  out.required("activeEncryptedSessions", activeEncryptedSessions);
  out.required("pairedDeviceCount", pairedDeviceCount);
  out.required("timestamp", timestamp);
  out.optional("projectShortcuts", projectShortcuts);
}

MacSystemStatusSnapshot MacSystemStatusSnapshot::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("hostname"),
      in.required<std::string>("chipDescription"),
      in.required<bool>("isOnline"),
      in.required<ExecutionPolicyMode>("executionPolicyMode"),
      in.required<CapabilityAuthorizationPolicy>("capabilities"),
      in.required<MacTCCPermissionSnapshot>("tccPermissions"),
      in.required<std::vector<MacDisplayDescriptor>>("displays"),
      in.required<std::vector<std::string>>("visibleApps"),
      in.required<bool>("outboundRelayConnected"),
      in.required<std::int64_t>("cpuCoreCount"),
      in.required<double>("cpuLoadPercent"),
      in.required<double>("memoryTotalGB"),
      in.required<double>("memoryUsedGB"),
      in.required<bool>("ollamaReachable"),
      in.required<std::string>("opencodeVersion"),
      in.required<bool>("quillaneAILauncherPresent"),
      in.required<std::vector<OllamaModelInfo>>("installedModels"),
      in.required<std::vector<QuillaneAgentDescriptor>>("agents"),
      in.required<std::vector<ActiveTmuxSessionInfo>>("tmuxSessions"),
      in.required<std::int64_t>("activeEncryptedSessions"),
      in.required<std::int64_t>("pairedDeviceCount"),
      in.required<Date>("timestamp"),
      in.optional<std::vector<ProjectShortcutDefinition>>("projectShortcuts"),
  };
}

void ProjectShortcutCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("projectId", projectId);
  out.required("action", action);
}

ProjectShortcutCommand ProjectShortcutCommand::decodeMembers(const JsonObjectReader& in) {
  return {in.required<std::string>("projectId"), in.required<ProjectShortcutActionKind>("action")};
}

void ProjectShortcutStatusResult::encodeMembers(JsonObjectWriter& out) const {
  out.required("project", project);
  out.required("directoryExists", directoryExists);
  out.required("gitBranch", gitBranch);
  out.required("gitSummary", gitSummary);
  out.required("recentCommits", recentCommits);
  out.required("keyFiles", keyFiles);
  out.required("tmuxSessionReady", tmuxSessionReady);
  out.required("checkedAt", checkedAt);
}

ProjectShortcutStatusResult ProjectShortcutStatusResult::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<ProjectShortcutDefinition>("project"),
      in.required<bool>("directoryExists"),
      in.required<std::string>("gitBranch"),
      in.required<std::string>("gitSummary"),
      in.required<std::vector<std::string>>("recentCommits"),
      in.required<std::vector<std::string>>("keyFiles"),
      in.required<bool>("tmuxSessionReady"),
      in.required<Date>("checkedAt"),
  };
}

void QuillaneAIPromptRequest::encodeMembers(JsonObjectWriter& out) const {
  out.required("requestId", requestId);
  out.required("prompt", prompt);
  out.required("selectedAgentId", selectedAgentId);
  out.optional("overrideModel", overrideModel);
  out.optional("projectPath", projectPath);
}

QuillaneAIPromptRequest QuillaneAIPromptRequest::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("requestId"),       in.required<std::string>("prompt"),
      in.required<std::string>("selectedAgentId"), in.optional<std::string>("overrideModel"),
      in.optional<std::string>("projectPath"),
  };
}

void QuillaneAIStreamChunk::encodeMembers(JsonObjectWriter& out) const {
  out.required("requestId", requestId);
  out.required("activeAgentId", activeAgentId);
  out.required("delegatedTaskRole", delegatedTaskRole);
  out.required("activeOllamaModel", activeOllamaModel);
  out.required("deltaText", deltaText);
  out.required("isCompleted", isCompleted);
  out.optional("executionDurationMs", executionDurationMs);
}

QuillaneAIStreamChunk QuillaneAIStreamChunk::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("requestId"),
      in.required<std::string>("activeAgentId"),
      in.required<std::string>("delegatedTaskRole"),
      in.required<std::string>("activeOllamaModel"),
      in.required<std::string>("deltaText"),
      in.required<bool>("isCompleted"),
      in.optional<std::int64_t>("executionDurationMs"),
  };
}

}  // namespace quillane
