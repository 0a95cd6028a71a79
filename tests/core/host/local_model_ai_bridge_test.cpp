#include "core/host/local_model_ai_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/host/local_model_server_client.h"
#include "test_support/fake_model_server.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string wordsOf(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

TEST(LocalModelAIBridgeRouting, KeywordsProjectsAndLengthChooseTheAgent) {
  const std::vector<ProjectShortcutDefinition> projects{
      {.id = "docs", .directoryPath = "/src/site", .recommendedAgentId = "ql-docs"},
      {.id = "auto", .directoryPath = "/src/app", .recommendedAgentId = "ql-auto"},
      {.id = "inner", .directoryPath = "/src/app/inner", .recommendedAgentId = "ql-test"},
  };
  struct Case {
    std::string prompt;
    std::optional<std::string> projectPath;
    std::string agent;
  };
  const Case cases[] = {
      {"Fix the crash in my Godot scene", std::nullopt, "ql-game"},
      {"Explain how e2ee works here", std::nullopt, "ql-architect"},
      {"write a bash script", std::nullopt, "ql-automation"},
      {"what about the studios", std::nullopt, "ql-mobile"},
      {"Add a REGRESSION check", std::nullopt, "ql-test"},
      {"where is the README", std::nullopt, "ql-docs"},
      {wordsOf(14), std::nullopt, "ql-fast"},
      {wordsOf(15), std::nullopt, "ql-code"},
      // Repeated spaces are not words; a line break does not separate them.
      {"a  b\nc" + std::string(20, ' '), std::nullopt, "ql-fast"},
      {"fix the crash", std::string("/src/site/pages"), "ql-docs"},
      {"fix the crash", std::string("/src/site"), "ql-docs"},
      {"fix the crash", std::string("/src/site-old"), "ql-debug"},
      // The first project holding the path recommends nothing specific; later ones are not
      // asked.
      {"hello", std::string("/src/app/inner/x"), "ql-fast"},
      {"hello", std::string(""), "ql-fast"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(
        LocalModelAIBridge::inferSpecialistAgent(testCase.prompt, testCase.projectPath, projects),
        testCase.agent)
        << testCase.prompt << " @ " << testCase.projectPath.value_or("-");
  }
}

TEST(LocalModelAIBridgeRouting, AnswersAreCutIntoQuartersOfTheirWords) {
  struct Case {
    std::string answer;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"a b c d e f g h", {"a b ", "c d ", "e f ", "g h"}},
      {"a b c d e f g", {"a ", "b ", "c ", "d ", "e ", "f ", "g"}},
      {"a b c", {"a ", "b ", "c"}},
      {"one", {"one"}},
      {"a b c d e f g h i", {"a b ", "c d ", "e f ", "g h ", "i"}},
      {"a  b", {"a ", " ", "b"}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(LocalModelAIBridge::splitIntoChunks(testCase.answer), testCase.chunks)
        << testCase.answer;
  }
}

class LocalModelAIBridgeTest : public ::testing::Test {
 protected:
  std::vector<QuillaneAIStreamChunk> ask(QuillaneAIPromptRequest request, bool preferFast = false) {
    std::vector<QuillaneAIStreamChunk> chunks;
    bridge.executeStreamingPrompt(
        request, preferFast, [&](const QuillaneAIStreamChunk& chunk) { chunks.push_back(chunk); },
        {});
    return chunks;
  }

  TempDir folder;
  std::filesystem::path projectFile = folder.path() / "projects.json";
  FakeModelServer modelServer;
  LocalModelAIBridge bridge{projectFile,
                            std::make_shared<LocalModelServerClient>(modelServer.baseURL()), 500ms};
};

TEST_F(LocalModelAIBridgeTest, TheAgentAndModelFollowTheRequest) {
  std::ofstream(projectFile)
      << R"([{"directoryPath":"/work/site","recommendedAgentId":"ql-docs"}])";
  struct Case {
    QuillaneAIPromptRequest request;
    bool preferFast;
    std::string agent;
    std::string model;
  };
  const Case cases[] = {
      {{.prompt = "review", .selectedAgentId = "ql-critical"}, true, "ql-critical", "qwen3.8:27b"},
      {{.prompt = "review", .selectedAgentId = "ql-critical"},
       false,
       "ql-critical",
       "gpt-oss:120b"},
      {{.prompt = "review", .selectedAgentId = "ql-critical", .overrideModel = "gpt-oss:120b"},
       true,
       "ql-critical",
       "gpt-oss:120b"},
      {{.prompt = "review", .selectedAgentId = "ql-code", .overrideModel = ""},
       false,
       "ql-code",
       ""},
      // An unknown agent answers as the automatic one with its model, without choosing.
      {{.prompt = "fix the crash", .selectedAgentId = "ql-nope"},
       false,
       "ql-auto",
       "qwen3.6:35b-a3b-coding-mxfp8"},
      {{.prompt = "fix the crash", .selectedAgentId = "ql-auto"},
       false,
       "ql-debug",
       "qwen3-coder-next:q4_K_M"},
      {{.prompt = "fix the crash", .selectedAgentId = "ql-auto", .projectPath = "/work/site/a"},
       false,
       "ql-docs",
       "gemma4:31b"},
  };
  for (const auto& testCase : cases) {
    const auto chunks = ask(testCase.request, testCase.preferFast);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().activeAgentId, testCase.agent) << testCase.request.selectedAgentId;
    EXPECT_EQ(chunks.front().activeOllamaModel, testCase.model) << testCase.request.selectedAgentId;
  }
}

TEST_F(LocalModelAIBridgeTest, AnAnswerComesAsHeaderPiecesAndAFinalChunk) {
  modelServer.setGenerateReply(
      FakeModelServer::answer("\n one two three four five six seven eight \n"));
  const auto chunks = ask({.requestId = "r-1", .prompt = "Say hi", .selectedAgentId = "ql-fast"});
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks[0], (QuillaneAIStreamChunk{
                           .requestId = "r-1",
                           .activeAgentId = "ql-fast",
                           .delegatedTaskRole = "Fast Lookup & Summary",
                           .activeOllamaModel = "gpt-oss:20b",
                           .deltaText = "[Quillane AI Wayhelm \u2022 Agent: ql-fast (Fast Lookup & "
                                        "Summary) \u2022 Model: gpt-oss:20b]\n",
                       }));
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < 5; ++i) {
    texts.push_back(chunks[i].deltaText);
    EXPECT_FALSE(chunks[i].isCompleted);
    EXPECT_FALSE(chunks[i].executionDurationMs);
    EXPECT_EQ(chunks[i].activeAgentId, "ql-fast");
  }
  EXPECT_THAT(texts, ElementsAre("one two ", "three four ", "five six ", "seven eight"));
  EXPECT_TRUE(chunks[5].isCompleted);
  EXPECT_EQ(chunks[5].deltaText, "");
  ASSERT_TRUE(chunks[5].executionDurationMs);
  EXPECT_GE(*chunks[5].executionDurationMs, 0);

  ASSERT_EQ(modelServer.requests().size(), 1u);
  const auto sent = parseJsonText(modelServer.requests()[0].body);
  EXPECT_EQ(sent, (Json{{"model", "gpt-oss:20b"},
                        {"system",
                         "You are ql-fast (Fast Lookup & Summary) in Quillane AI Wayhelm (OpenCode "
                         "1.19.0) running locally on the owner's Mac.\nProvide a concise, "
                         "high-signal engineering response. Never expose secrets or run "
                         "destructive commands."},
                        {"prompt", "Say hi"},
                        {"stream", false},
                        {"options", {{"temperature", 0.15}, {"num_predict", 220}}}}));
}

TEST_F(LocalModelAIBridgeTest, WithoutAnAnswerTheFallbackSentenceIsFramedByHeaderAndEnd) {
  struct Case {
    const char* what;
    FakeModelServer::Reply reply;
  };
  const Case cases[] = {
      {"not found", {404, "404 page not found"}},
      {"bad JSON", {200, "{\"response\":"}},
      {"blank answer", FakeModelServer::answer(" \n ")},
      {"answer not a text", {200, R"({"response":7})"}},
      {"too slow", {200, R"({"response":"late"})", 2000ms}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    modelServer.setGenerateReply(testCase.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto chunks = ask(
        {.requestId = "r", .prompt = "hi", .selectedAgentId = "ql-test", .projectPath = "/p/site"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].deltaText,
              "Local agent ql-test (devstral-small-2:24b) processed prompt for project /p/site.");
    EXPECT_TRUE(chunks[2].isCompleted);
  }

  RefusingPort refusing;
  LocalModelAIBridge withoutServer(projectFile,
                                   std::make_shared<LocalModelServerClient>(refusing.url("http")));
  std::vector<QuillaneAIStreamChunk> chunks;
  withoutServer.executeStreamingPrompt(
      {.requestId = "r", .prompt = "hello", .selectedAgentId = "ql-fast"}, true,
      [&](const auto& chunk) { chunks.push_back(chunk); }, {});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].deltaText,
            "Local agent ql-fast (gpt-oss:20b) processed prompt for project workspace.");
  EXPECT_FALSE(chunks[1].isCompleted);
  EXPECT_TRUE(chunks[2].isCompleted);
  EXPECT_TRUE(chunks[2].executionDurationMs);
}

TEST_F(LocalModelAIBridgeTest, AOneWordAnswerIsOneChunkWithoutATrailingSpace) {
  modelServer.setGenerateReply(FakeModelServer::answer("Done."));
  const auto chunks = ask({.prompt = "x", .selectedAgentId = "ql-fast"});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].deltaText, "Done.");
}

}  // namespace
}  // namespace quillane
