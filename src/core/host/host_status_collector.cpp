#include "core/host/host_status_collector.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/terminal/isolated_tmux_environment.h"
#include "core/terminal/live_terminal_stream.h"
#include "platform/child_process_launcher.h"
#include "platform/host_metrics_source.h"
#include "platform/host_process_info.h"
#include "shared/json/json_coding.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr double kBytesPerGB = 1073741824.0;
constexpr std::string_view kTagsPath = "/api/tags";
constexpr std::string_view kTmuxSessionFormat =
    "#{session_name}|#{session_windows}|#{session_attached}|#{session_path}";
constexpr std::string_view kLocalSize = "Local";

double roundedToOneDecimal(double value) { return std::round(value * 10) / 10; }

std::vector<std::string> rolesOf(const std::string& model,
                                 const MacStatusCollector::RoleByModel& roleByModel) {
  const auto found = roleByModel.find(model);
  if (found == roleByModel.end() || found->second.empty()) {
    return {std::string(HostStatusCollector::kUnassignedRole)};
  }
  return found->second;
}

// A decimal integer as a whole text (an optional sign, then digits); absent otherwise.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

HostStatusCollector::HostStatusCollector(ProjectShortcutStore projectStore,
                                         Dependencies dependencies)
    : projectStore_(std::move(projectStore)), dependencies_([&] {
        Dependencies filled = std::move(dependencies);
        if (!filled.time) filled.time = TimeSource::system();
        if (!filled.modelServer) {
          filled.modelServer = std::make_shared<LocalModelServerClient>(
              LocalModelServerClient::kDefaultBaseURL, filled.time);
        }
        if (!filled.metrics) filled.metrics = makeHostMetricsSource();
        if (!filled.launcher) filled.launcher = makeChildProcessLauncher();
        if (filled.tmuxPath.empty()) filled.tmuxPath = LiveTerminalStream::tmuxExecutablePath();
        if (filled.tmuxSocketName.empty()) {
          filled.tmuxSocketName = MacCompanionCoordinator::kLiveTerminalTmuxSocketName;
        }
        return filled;
      }()) {}

MacStatusCollector::AgentTable HostStatusCollector::openCodeAgentTable() {
  AgentTable table;
  table.agents = {
      {"ql-auto", "Wayhelm Orchestrator", "qwen3.6:35b-a3b-coding-mxfp8",
       "Automatic local specialist delegation by task and project type", true},
      {"ql-fast", "Fast Lookup & Summary", "gpt-oss:20b",
       "Quick local repo answers, simple research, summarization", true},
      {"ql-code", "Software & API Engineering", "qwen3.6:35b-a3b-coding-mxfp8",
       "Implement web/SaaS/API features or bug fixes", false},
      {"ql-game", "Game Development Specialist", "qwen3-coder-next:q4_K_M",
       "Godot, GDScript, gameplay systems and scene debugging", false},
      {"ql-mobile", "iOS / SwiftUI & Flutter Specialist", "qwen3.6:35b-a3b-coding-mxfp8",
       "Swift, SwiftUI, Flutter, mobile signing and debugging", false},
      {"ql-debug", "Root-Cause Debugger", "qwen3-coder-next:q4_K_M",
       "Investigate difficult failures, regressions, stack traces", false},
      {"ql-architect", "System & Security Architect", "qwen3.8:27b",
       "Read-only system architecture, database and infrastructure planning", true},
      {"ql-visual", "Visual & UI Inspector", "qwen3-vl:32b-32k",
       "Read-only UI/image/screenshot inspection", true},
      {"ql-test", "QA & Automated Test Engineer", "devstral-small-2:24b",
       "Write unit, E2E and regression tests", false},
      {"ql-automation", "Local Dev Automation", "glm-4.7-flash:q4_K_M",
       "Safe idempotent local scripts and workflow automation", false},
      {"ql-docs", "Bangla/English Tech Writer", "gemma4:31b",
       "Bangla/English technical documentation and specs", true},
      {"ql-critical", "Deep Security & Critical Review", "gpt-oss:120b",
       "Deep, read-only review for critical security and high-risk changes", true},
  };
  for (const auto& agent : table.agents) {
    table.roleByModel[agent.pinnedModel].push_back(agent.agentId);
  }
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>&
HostStatusCollector::fallbackModels() {
  static const std::vector<std::pair<std::string_view, std::string_view>> models{
      {"gemma4:31b", "19 GB"},
      {"devstral-small-2:24b", "15 GB"},
      {"glm-4.7-flash:q4_K_M", "19 GB"},
      {"qwen3-coder-next:q4_K_M", "51 GB"},
      {"qwen3.8:27b", "18 GB"},
      {"gpt-oss:120b", "65 GB"},
      {"qwen3.6:35b-a3b-coding-mxfp8", "38 GB"},
      {"qwen3-vl:32b-32k", "20 GB"},
      {"nemotron-3.5-lightning:30b-a3b-mlx", "22 GB"},
      {"muse-glimmer:30b-mlx", "19 GB"},
      {"gpt-oss:20b", "13 GB"},
  };
  return models;
}

std::string HostStatusCollector::readAppleSiliconBrandString() {
  const auto brand = dependencies_.metrics->processorBrand();
  std::string trimmed = brand ? trimmingWhitespaceAndNewlines(*brand) : std::string();
  return trimmed.empty() ? std::string(kFallbackBrand) : trimmed;
}

double HostStatusCollector::readCPULoadPercent(std::int64_t coreCount) {
  const auto load = dependencies_.metrics->oneMinuteLoadAverage();
  if (!load || coreCount <= 0) return kFallbackCPULoadPercent;
  const double percent = *load / static_cast<double>(coreCount) * 100;
  if (!(percent >= 1)) return 1.0;
  return roundedToOneDecimal(std::min(percent, 100.0));
}

double HostStatusCollector::readUsedMemoryGB(double totalGB) {
  const auto used = dependencies_.metrics->usedMemoryBytes();
  if (!used) return std::min(kFallbackUsedMemoryGB, totalGB);
  return std::min(std::max(static_cast<double>(*used) / kBytesPerGB, 1.0), totalGB);
}

MacStatusCollector::AgentTable HostStatusCollector::loadOpenCodeAgents() {
  return openCodeAgentTable();
}

std::optional<std::vector<OllamaModelInfo>> HostStatusCollector::parseModelList(
    const HttpAnswer& answer, const RoleByModel& roleByModel) {
  if (answer.status != 200) return std::nullopt;
  Json document;
  try {
    document = parseJsonText(answer.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto models = document.find("models");
  if (models == document.end() || !models->is_array()) return std::nullopt;
  for (const auto& model : *models) {
    if (!model.is_object()) return std::nullopt;
  }

  std::vector<OllamaModelInfo> listed;
  for (const auto& model : *models) {
    const auto name = model.find("name");
    if (name == model.end() || !name->is_string()) continue;
    OllamaModelInfo info{.name = name->get<std::string>()};
    info.sizeDescription = std::string(kLocalSize);
    const auto size = model.find("size");
    if (size != model.end() && size->is_number() && size->get<double>() > 0) {
      char text[64];
      std::snprintf(text, sizeof text, "%.0f GB", size->get<double>() / kBytesPerGB);
      info.sizeDescription = text;
    }
    info.assignedRoles = rolesOf(info.name, roleByModel);
    listed.push_back(std::move(info));
  }
  return listed;
}

MacStatusCollector::LocalModels HostStatusCollector::queryLocalOllamaModels(
    const RoleByModel& roleByModel) {
  LocalModels result;
  if (auto answer = dependencies_.modelServer->get(kTagsPath, kModelListTimeLimit)) {
    if (auto models = parseModelList(*answer, roleByModel)) {
      result.reachable = true;
      result.models = std::move(*models);
    }
  }
  if (result.models.empty()) {
    for (const auto& [name, size] : fallbackModels()) {
      result.models.push_back(
          OllamaModelInfo{.name = std::string(name),
                          .sizeDescription = std::string(size),
                          .assignedRoles = rolesOf(std::string(name), roleByModel),
                          .isLoadedInMemory = false});
    }
  }
  return result;
}

std::vector<ActiveTmuxSessionInfo> HostStatusCollector::parseTmuxSessions(
    std::string_view output, const std::string& homeFolder) {
  std::vector<ActiveTmuxSessionInfo> sessions;
  if (!isWellFormedUTF8(output)) return sessions;
  for (const auto line : split(output, '\n')) {
    if (line.empty()) continue;
    const auto fields = split(line, '|');
    if (fields.size() < 3 || fields[0].empty()) continue;
    ActiveTmuxSessionInfo session;
    session.name = std::string(fields[0]);
    session.windowCount = decimalInteger(fields[1]).value_or(1);
    session.attached = fields[2] == "1";
    session.workingDirectory =
        fields.size() > 3 && !fields[3].empty() ? std::string(fields[3]) : homeFolder;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::vector<ActiveTmuxSessionInfo> HostStatusCollector::queryActiveTmuxSessions() {
  const std::string& tmux = dependencies_.tmuxPath;
  if (!HostProcessInfo::isExecutableFile(tmux)) return {};
  const ChildProcessLaunch launch{
      .executable = tmux,
      .arguments = {tmux, "-L", dependencies_.tmuxSocketName, "list-sessions", "-F",
                    std::string(kTmuxSessionFormat)},
      .environment = isolatedTmuxEnvironment(currentProcessEnvironment()),
  };
  const auto finished = dependencies_.launcher->runToExit(launch, kTmuxTimeLimit);
  if (!finished || finished->exitStatus != 0) return {};
  return parseTmuxSessions(finished->output, userHomeFolder());
}

std::vector<ProjectShortcutDefinition> HostStatusCollector::loadProjectShortcuts() {
  return projectStore_.load();
}

}  // namespace quillane
