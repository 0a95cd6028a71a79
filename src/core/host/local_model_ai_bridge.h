#pragma once
// Answers AI prompts from the local model server. The agent is the one the phone chose, or for
// "ql-auto" one picked from the owner's project list and the prompt's keywords; its pinned
// model answers unless the phone named one. The server is asked for one whole answer, which is
// then handed out as a header chunk, about four pieces and a final chunk with the elapsed time;
// when the server gives no answer a fixed sentence takes its place. Holds no mutable state:
// several prompts may run at once, each with its own request.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/quillane_ai_bridge.h"
#include "core/time/time_source.h"

namespace quillane {

class LocalModelServerClient;

class LocalModelAIBridge final : public QuillaneAIBridge {
 public:
  static constexpr std::chrono::milliseconds kGenerateTimeLimit{18000};
  static constexpr std::string_view kAutomaticAgentId = "ql-auto";

  struct ResolvedAgent {
    std::string agentId;
    std::string taskRole;
    std::string model;
  };

  // `projectFile`: the owner's project list, read afresh for every automatic choice. A null
  // `modelServer` is the default local one.
  explicit LocalModelAIBridge(std::filesystem::path projectFile,
                              std::shared_ptr<LocalModelServerClient> modelServer = nullptr,
                              std::chrono::milliseconds generateTimeLimit = kGenerateTimeLimit,
                              std::shared_ptr<TimeSource> time = TimeSource::system());

  void executeStreamingPrompt(const QuillaneAIPromptRequest& request,
                              bool preferFastLocalModelForLatency, const ChunkCallback& onChunk,
                              std::stop_token stop) override;

  // The agent (an id not in the table answers as "ql-auto") and its model (the request's
  // override when present, even empty).
  ResolvedAgent resolveAgentAndModel(const QuillaneAIPromptRequest& request) const;
  // The project that holds `projectPath` when it recommends a specific agent, else the first
  // keyword group found in the lower-cased prompt, else "ql-fast" below 15 words and "ql-code"
  // from 15 on.
  static std::string inferSpecialistAgent(std::string_view prompt,
                                          const std::optional<std::string>& projectPath,
                                          const std::vector<ProjectShortcutDefinition>& projects);
  // The texts of the answer's pieces: split at every space, in groups of a quarter of the
  // words (one word each for three or fewer), each followed by a space but the last.
  static std::vector<std::string> splitIntoChunks(std::string_view answer);

 private:
  std::optional<std::string> queryLocalOllamaGenerate(const std::string& model,
                                                      const std::string& systemPrompt,
                                                      const std::string& userPrompt,
                                                      std::stop_token stop) const;

  const std::filesystem::path projectFile_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<LocalModelServerClient> modelServer_;
  const std::chrono::milliseconds generateTimeLimit_;
};

}  // namespace quillane
