#pragma once
// The status collector of this computer: the processor's brand, load and memory from the
// system, the built-in AI agent table, the local model server's model list (a short request,
// with a fixed fallback list when the server lists none), the sessions of the isolated tmux
// server and the owner's project list. Every probe falls back to a fixed value instead of
// failing. Holds no mutable state: concurrent calls are independent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host/local_model_server_client.h"
#include "core/host/project_shortcut_store.h"
#include "core/services/mac_status_collector.h"

namespace quillane {

class ChildProcessLauncher;
class HostMetricsSource;

class HostStatusCollector final : public MacStatusCollector {
 public:
  // The fallbacks of probes that fail.
  static constexpr std::string_view kFallbackBrand = "Apple M5 Max";
  static constexpr double kFallbackCPULoadPercent = 8.5;
  static constexpr double kFallbackUsedMemoryGB = 24;
  // The role of a model that no agent pins.
  static constexpr std::string_view kUnassignedRole = "available";

  static constexpr std::chrono::milliseconds kModelListTimeLimit{1500};
  static constexpr std::chrono::milliseconds kTmuxTimeLimit{1500};

  struct Dependencies {
    std::shared_ptr<LocalModelServerClient> modelServer;
    std::shared_ptr<HostMetricsSource> metrics;
    std::shared_ptr<ChildProcessLauncher> launcher;
    // The tmux program and the isolated server's socket name (empty: the live terminals').
    std::string tmuxPath;
    std::string tmuxSocketName;
    // Times the default model server's requests.
    std::shared_ptr<TimeSource> time;
  };

  // Null dependencies are this system's: the default model server, the system's metrics,
  // launcher and time; an empty tmux path is the live terminals' tmux.
  HostStatusCollector(ProjectShortcutStore projectStore, Dependencies dependencies);

  // The twelve built-in agents, in table order, and the models they pin.
  static AgentTable openCodeAgentTable();
  // The models listed when the server lists none: name and size text, in table order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& fallbackModels();

  std::string readAppleSiliconBrandString() override;
  double readCPULoadPercent(std::int64_t coreCount) override;
  double readUsedMemoryGB(double totalGB) override;
  AgentTable loadOpenCodeAgents() override;
  LocalModels queryLocalOllamaModels(const RoleByModel& roleByModel) override;
  std::vector<ActiveTmuxSessionInfo> queryActiveTmuxSessions() override;
  std::vector<ProjectShortcutDefinition> loadProjectShortcuts() override;

  // The sessions in tmux's "name|windows|attached|path" lines; a session without a path gets
  // `homeFolder`.
  static std::vector<ActiveTmuxSessionInfo> parseTmuxSessions(std::string_view output,
                                                              const std::string& homeFolder);
  // The models of a "/api/tags" answer, or absent when it is not a 200 answer with a JSON
  // object whose "models" is an array of objects.
  static std::optional<std::vector<OllamaModelInfo>> parseModelList(const HttpAnswer& answer,
                                                                    const RoleByModel& roleByModel);

 private:
  const ProjectShortcutStore projectStore_;
  const Dependencies dependencies_;
};

}  // namespace quillane
