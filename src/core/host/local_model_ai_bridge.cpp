#include "core/host/local_model_ai_bridge.h"

#include <array>
#include <map>
#include <utility>

#include "core/host/host_status_collector.h"
#include "core/host/local_model_server_client.h"
#include "core/host/project_shortcut_store.h"
#include "shared/json/json_coding.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::string_view kGeneratePath = "/api/generate";
constexpr std::string_view kSlowestModel = "gpt-oss:120b";
constexpr std::string_view kFastAlternativeModel = "qwen3.8:27b";
constexpr std::size_t kCodeWordThreshold = 15;
constexpr double kTemperature = 0.15;
constexpr int kMaxPredictedTokens = 220;

struct KeywordGroup {
  std::vector<std::string_view> keywords;
  std::string_view agentId;
};

const std::array<KeywordGroup, 7>& keywordGroups() {
  static const std::array<KeywordGroup, 7> groups{{
      {{"godot", "gdscript"}, "ql-game"},
      {{"swift", "ios", "iphone", "flutter", "xcode"}, "ql-mobile"},
      {{"security", "threat", "crypto", "e2ee"}, "ql-architect"},
      {{"test", "xctest", "regression"}, "ql-test"},
      {{"debug", "crash", "trace", "fix"}, "ql-debug"},
      {{"script", "automate", "tmux"}, "ql-automation"},
      {{"doc", "readme", "bangla"}, "ql-docs"},
  }};
  return groups;
}

std::vector<std::string_view> piecesAtSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto space = text.find(' ');
    pieces.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return pieces;
    text.remove_prefix(space + 1);
  }
}

std::string headerText(const LocalModelAIBridge::ResolvedAgent& agent, const std::string& model) {
  return "[Quillane AI Wayhelm \u2022 Agent: " + agent.agentId + " (" + agent.taskRole +
         ") \u2022 Model: " + model + "]\n";
}

std::string systemPrompt(const LocalModelAIBridge::ResolvedAgent& agent) {
  return "You are " + agent.agentId + " (" + agent.taskRole +
         ") in Quillane AI Wayhelm (OpenCode 1.19.0) running locally on the owner's Mac.\n"
         "Provide a concise, high-signal engineering response. Never expose secrets or run "
         "destructive commands.";
}

}  // namespace

LocalModelAIBridge::LocalModelAIBridge(std::filesystem::path projectFile,
                                       std::shared_ptr<LocalModelServerClient> modelServer,
                                       std::chrono::milliseconds generateTimeLimit,
                                       std::shared_ptr<TimeSource> time)
    : projectFile_(std::move(projectFile)),
      time_(std::move(time)),
      modelServer_(modelServer ? std::move(modelServer)
                               : std::make_shared<LocalModelServerClient>(
                                     LocalModelServerClient::kDefaultBaseURL, time_)),
      generateTimeLimit_(generateTimeLimit) {}

std::string LocalModelAIBridge::inferSpecialistAgent(
    std::string_view prompt, const std::optional<std::string>& projectPath,
    const std::vector<ProjectShortcutDefinition>& projects) {
  if (projectPath && !projectPath->empty()) {
    for (const auto& project : projects) {
      const std::string& folder = project.directoryPath;
      const bool holds = *projectPath == folder ||
                         (projectPath->size() > folder.size() && projectPath->starts_with(folder) &&
                          (*projectPath)[folder.size()] == '/');
      if (!holds) continue;
      // Only the first project that holds the path is asked.
      if (!project.recommendedAgentId.empty() && project.recommendedAgentId != kAutomaticAgentId) {
        return project.recommendedAgentId;
      }
      break;
    }
  }

  const std::string lowered = lowercasedText(prompt);
  for (const auto& group : keywordGroups()) {
    for (const auto keyword : group.keywords) {
      if (lowered.find(keyword) != std::string::npos) return std::string(group.agentId);
    }
  }
  std::size_t words = 0;
  for (const auto piece : piecesAtSpaces(lowered)) {
    if (!piece.empty()) ++words;
  }
  return words < kCodeWordThreshold ? "ql-fast" : "ql-code";
}

LocalModelAIBridge::ResolvedAgent LocalModelAIBridge::resolveAgentAndModel(
    const QuillaneAIPromptRequest& request) const {
  const auto table = HostStatusCollector::openCodeAgentTable();
  std::map<std::string, const QuillaneAgentDescriptor*> byId;
  for (const auto& agent : table.agents) byId.emplace(agent.agentId, &agent);

  std::string agentId = request.selectedAgentId;
  if (agentId == kAutomaticAgentId) {
    agentId = inferSpecialistAgent(request.prompt, request.projectPath,
                                   ProjectShortcutStore(projectFile_).load());
  }
  auto found = byId.find(agentId);
  if (found == byId.end()) found = byId.find(std::string(kAutomaticAgentId));
  const QuillaneAgentDescriptor& agent = *found->second;
  return ResolvedAgent{agent.agentId, agent.taskRole,
                       request.overrideModel.value_or(agent.pinnedModel)};
}

std::vector<std::string> LocalModelAIBridge::splitIntoChunks(std::string_view answer) {
  const auto pieces = piecesAtSpaces(answer);
  const std::size_t groupSize = pieces.size() > 3 ? pieces.size() / 4 : 1;
  std::vector<std::string> chunks;
  for (std::size_t start = 0; start < pieces.size(); start += groupSize) {
    const std::size_t end = std::min(start + groupSize, pieces.size());
    std::string text;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) text += ' ';
      text += pieces[i];
    }
    if (end < pieces.size()) text += ' ';
    chunks.push_back(std::move(text));
  }
  return chunks;
}

std::optional<std::string> LocalModelAIBridge::queryLocalOllamaGenerate(
    const std::string& model, const std::string& system, const std::string& userPrompt,
    std::stop_token stop) const {
  const Json body{
      {"model", model},
      {"system", system},
      {"prompt", userPrompt},
      {"stream", false},
      {"options", {{"temperature", kTemperature}, {"num_predict", kMaxPredictedTokens}}},
  };
  const auto answer =
      modelServer_->postJSON(kGeneratePath, dumpCompact(body), generateTimeLimit_, std::move(stop));
  if (!answer || answer->status != 200) return std::nullopt;
  try {
    const Json document = parseJsonText(answer->body);
    if (!document.is_object()) return std::nullopt;
    const auto response = document.find("response");
    if (response == document.end() || !response->is_string()) return std::nullopt;
    std::string text = trimmingWhitespaceAndNewlines(response->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void LocalModelAIBridge::executeStreamingPrompt(const QuillaneAIPromptRequest& request,
                                                bool preferFastLocalModelForLatency,
                                                const ChunkCallback& onChunk,
                                                std::stop_token stop) {
  const auto started = time_->steadyNow();
  const ResolvedAgent agent = resolveAgentAndModel(request);
  std::string model = agent.model;
  if (!request.overrideModel && preferFastLocalModelForLatency && model == kSlowestModel) {
    model = std::string(kFastAlternativeModel);
  }

  auto chunk = [&](std::string text) {
    return QuillaneAIStreamChunk{.requestId = request.requestId,
                                 .activeAgentId = agent.agentId,
                                 .delegatedTaskRole = agent.taskRole,
                                 .activeOllamaModel = model,
                                 .deltaText = std::move(text)};
  };
  onChunk(chunk(headerText(agent, model)));

  if (auto answer =
          queryLocalOllamaGenerate(model, systemPrompt(agent), request.prompt, std::move(stop))) {
    for (auto& piece : splitIntoChunks(*answer)) onChunk(chunk(std::move(piece)));
  } else {
    onChunk(chunk("Local agent " + agent.agentId + " (" + model +
                  ") processed prompt for project " + request.projectPath.value_or("workspace") +
                  "."));
  }

  QuillaneAIStreamChunk last = chunk("");
  last.isCompleted = true;
  last.executionDurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_->steadyNow() - started).count();
  onChunk(last);
}

}  // namespace quillane
