#pragma once
// The host probes that the status report is assembled from. Each probe has its own fallback
// and never throws.
#include <map>
#include <string>
#include <vector>

#include "shared/records/status_records.h"

namespace quillane {

class MacStatusCollector {
 public:
  // Model name to the ids of the agents that use it.
  using RoleByModel = std::map<std::string, std::vector<std::string>>;

  struct AgentTable {
    std::vector<QuillaneAgentDescriptor> agents;
    RoleByModel roleByModel;
  };

  struct LocalModels {
    bool reachable = false;
    // The installed models, or the probe's fixed fallback list when the server did not answer.
    std::vector<OllamaModelInfo> models;
  };

  virtual ~MacStatusCollector() = default;

  // The processor's brand text, with a fixed default when the system gives none.
  virtual std::string readAppleSiliconBrandString() = 0;
  // The one-minute load as a percentage of `coreCount` cores, with a fixed default.
  virtual double readCPULoadPercent(std::int64_t coreCount) = 0;
  // Used memory in units of 2^30 bytes, with a fixed fallback when the query fails.
  virtual double readUsedMemoryGB(double totalGB) = 0;
  // The built-in agent table and its role map.
  virtual AgentTable loadOpenCodeAgents() = 0;
  // Asks the local model server for its models with a short time-out.
  virtual LocalModels queryLocalOllamaModels(const RoleByModel& roleByModel) = 0;
  // The sessions of the isolated tmux server, within a short time limit; empty on failure.
  virtual std::vector<ActiveTmuxSessionInfo> queryActiveTmuxSessions() = 0;
  // The owner's project list from the project file; empty on any error.
  virtual std::vector<ProjectShortcutDefinition> loadProjectShortcuts() = 0;
};

}  // namespace quillane
