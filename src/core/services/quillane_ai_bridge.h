#pragma once
// Answers AI prompts from the local model server.
#include <functional>
#include <stop_token>

#include "shared/records/status_records.h"

namespace quillane {

class QuillaneAIBridge {
 public:
  using ChunkCallback = std::function<void(const QuillaneAIStreamChunk&)>;

  virtual ~QuillaneAIBridge() = default;

  // Resolves the agent and model (the preference takes part in choosing the local model) and
  // calls `onChunk` synchronously, before returning: a header chunk, the answer's pieces and a
  // final chunk with `isCompleted` and `executionDurationMs`. A failed model call is reported
  // in chunks too; never throws. Blocks for up to the model server's time-out, or until `stop`
  // is requested (its phone revoked, say), which ends the request to the model server at once:
  // the prompt is then reported unanswered.
  virtual void executeStreamingPrompt(const QuillaneAIPromptRequest& request,
                                      bool preferFastLocalModelForLatency,
                                      const ChunkCallback& onChunk, std::stop_token stop) = 0;
};

}  // namespace quillane
