#include "core/host/host_status_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/terminal/isolated_tmux_environment.h"
#include "platform/child_process_launcher.h"
#include "test_support/fake_host_metrics_source.h"
#include "test_support/fake_model_server.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint64_t kGiB = 1073741824;

class HostStatusCollectorTest : public ::testing::Test {
 protected:
  HostStatusCollector collectorFor(const std::string& modelServerURL) {
    return HostStatusCollector(
        ProjectShortcutStore(folder.path() / "projects.json"),
        {.modelServer = std::make_shared<LocalModelServerClient>(modelServerURL),
         .metrics = metrics});
  }

  TempDir folder;
  std::shared_ptr<FakeHostMetricsSource> metrics = std::make_shared<FakeHostMetricsSource>();
  FakeModelServer modelServer;
  HostStatusCollector collector = collectorFor(modelServer.baseURL());
};

TEST_F(HostStatusCollectorTest, LoadIsAPercentageOfTheCoresWithItsFloorCapAndFallback) {
  struct Case {
    std::optional<double> load;
    std::int64_t cores;
    double percent;
  };
  const Case cases[] = {
      {0.02, 8, 1.0},   {20, 8, 100.0},         {1.234, 1, 100.0}, {0.5, 4, 12.5},
      {0.999, 3, 33.3}, {std::nullopt, 8, 8.5}, {1.0, 0, 8.5},     {1.0, -2, 8.5},
  };
  for (const auto& testCase : cases) {
    metrics->load = testCase.load;
    EXPECT_DOUBLE_EQ(collector.readCPULoadPercent(testCase.cores), testCase.percent)
        << testCase.load.value_or(-1) << " on " << testCase.cores;
  }
}

TEST_F(HostStatusCollectorTest, UsedMemoryIsAtLeastOneGiBAndNeverMoreThanTheTotal) {
  metrics->usedBytes = 10 * kGiB;
  EXPECT_DOUBLE_EQ(collector.readUsedMemoryGB(16), 10);
  metrics->usedBytes = 40 * kGiB;
  EXPECT_DOUBLE_EQ(collector.readUsedMemoryGB(16), 16);
  metrics->usedBytes = kGiB / 5;
  EXPECT_DOUBLE_EQ(collector.readUsedMemoryGB(16), 1);
  // A probe that fails gives the fixed 24, within the total.
  metrics->usedBytes.reset();
  EXPECT_DOUBLE_EQ(collector.readUsedMemoryGB(64), 24);
  EXPECT_DOUBLE_EQ(collector.readUsedMemoryGB(16), 16);
}

TEST_F(HostStatusCollectorTest, BrandIsTrimmedAndFallsBackWhenEmptyOrMissing) {
  metrics->brand = "  Intel(R) Xeon(R) CPU @ 2.20GHz \n";
  EXPECT_EQ(collector.readAppleSiliconBrandString(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  metrics->brand = " \t";
  EXPECT_EQ(collector.readAppleSiliconBrandString(), "Apple M5 Max");
  metrics->brand.reset();
  EXPECT_EQ(collector.readAppleSiliconBrandString(), "Apple M5 Max");
}

TEST_F(HostStatusCollectorTest, TheAgentTableHasTwelveAgentsAndMapsEachModelToItsAgents) {
  const auto table = collector.loadOpenCodeAgents();
  std::vector<std::string> ids;
  for (const auto& agent : table.agents) ids.push_back(agent.agentId);
  EXPECT_THAT(ids, ElementsAre("ql-auto", "ql-fast", "ql-code", "ql-game", "ql-mobile", "ql-debug",
                               "ql-architect", "ql-visual", "ql-test", "ql-automation", "ql-docs",
                               "ql-critical"));
  EXPECT_THAT(table.roleByModel.at("qwen3.6:35b-a3b-coding-mxfp8"),
              ElementsAre("ql-auto", "ql-code", "ql-mobile"));
  EXPECT_THAT(table.roleByModel.at("qwen3-coder-next:q4_K_M"), ElementsAre("ql-game", "ql-debug"));
  EXPECT_THAT(table.roleByModel.at("gpt-oss:120b"), ElementsAre("ql-critical"));
  EXPECT_EQ(table.roleByModel.size(), 9u);
  EXPECT_FALSE(table.agents[3].isReadOnly);
  EXPECT_TRUE(table.agents[11].isReadOnly);
}

TEST_F(HostStatusCollectorTest, TheServersModelsComeWithSizesAndRoles) {
  const auto roles = HostStatusCollector::openCodeAgentTable().roleByModel;
  const auto models = collector.queryLocalOllamaModels(roles);
  EXPECT_TRUE(models.reachable);
  ASSERT_EQ(models.models.size(), 2u);
  EXPECT_EQ(models.models[0],
            (OllamaModelInfo{
                .name = "gpt-oss:20b", .sizeDescription = "13 GB", .assignedRoles = {"ql-fast"}}));
  EXPECT_EQ(models.models[1],
            (OllamaModelInfo{
                .name = "tiny:1b", .sizeDescription = "Local", .assignedRoles = {"available"}}));
  ASSERT_EQ(modelServer.requests().size(), 1u);
  EXPECT_EQ(modelServer.requests()[0].target, "/api/tags");

  const auto sized = HostStatusCollector::parseModelList(
      {200, R"({"models":[{"name":"a","size":20000000000},{"name":"b","size":0},)"
            R"({"name":"c","size":"9"},{"size":5},{"name":7}]})"},
      roles);
  ASSERT_TRUE(sized);
  ASSERT_EQ(sized->size(), 3u);
  EXPECT_EQ((*sized)[0].sizeDescription, "19 GB");
  EXPECT_EQ((*sized)[1].sizeDescription, "Local");
  EXPECT_EQ((*sized)[2].sizeDescription, "Local");
}

TEST_F(HostStatusCollectorTest, AServerThatListsNothingUsableGivesTheFallbackList) {
  struct Case {
    const char* what;
    FakeModelServer::Reply reply;
    bool reachable;
  };
  const Case cases[] = {
      {"empty list", {200, R"({"models":[]})"}, true},
      {"not found", {404, "404 page not found"}, false},
      {"bad JSON", {200, R"({"models":[)"}, false},
      {"models not a list", {200, R"({"models":{}})"}, false},
      {"a model not an object", {200, R"({"models":["x"]})"}, false},
      {"top level a list", {200, R"([])"}, false},
      {"too slow", {200, R"({"models":[{"name":"late"}]})", 2500ms}, false},
  };
  const auto roles = HostStatusCollector::openCodeAgentTable().roleByModel;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    modelServer.setTagsReply(testCase.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto models = collector.queryLocalOllamaModels(roles);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(models.reachable, testCase.reachable);
    ASSERT_EQ(models.models.size(), 11u);
    EXPECT_EQ(models.models[0].name, "gemma4:31b");
  }

  RefusingPort refusing;
  auto withoutServer = collectorFor(refusing.url("http"));
  const auto models = withoutServer.queryLocalOllamaModels(roles);
  EXPECT_FALSE(models.reachable);
  ASSERT_EQ(models.models.size(), 11u);
  EXPECT_EQ(models.models[6],
            (OllamaModelInfo{.name = "qwen3.6:35b-a3b-coding-mxfp8",
                             .sizeDescription = "38 GB",
                             .assignedRoles = {"ql-auto", "ql-code", "ql-mobile"}}));
  EXPECT_EQ(models.models[8].name, "nemotron-3.5-lightning:30b-a3b-mlx");
  EXPECT_THAT(models.models[8].assignedRoles, ElementsAre("available"));
}

TEST(HostStatusCollectorTmux, SessionLinesAreReadFieldByField) {
  const auto sessions = HostStatusCollector::parseTmuxSessions(
      "main|3|1|/Users/a/src\n\nscratch||0\n|x|1|/skipped\ntwo|fields\nodd|many|2|\n"
      "piped|2|1|/a|b\n",
      "/home/me");
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(
      sessions[0],
      (ActiveTmuxSessionInfo{
          .name = "main", .windowCount = 3, .attached = true, .workingDirectory = "/Users/a/src"}));
  EXPECT_EQ(
      sessions[1],
      (ActiveTmuxSessionInfo{
          .name = "scratch", .windowCount = 1, .attached = false, .workingDirectory = "/home/me"}));
  EXPECT_EQ(
      sessions[2],
      (ActiveTmuxSessionInfo{
          .name = "odd", .windowCount = 1, .attached = false, .workingDirectory = "/home/me"}));
  EXPECT_EQ(sessions[3].workingDirectory, "/a");
  EXPECT_TRUE(HostStatusCollector::parseTmuxSessions("bad|1|1|\xff\n", "/h").empty());
}

TEST(HostStatusCollectorTmux, TheIsolatedServersSessionsAreListedAndNoServerGivesNone) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  TempDir folder;
  HostStatusCollector collector(ProjectShortcutStore(folder.path() / "projects.json"), {});
  EXPECT_TRUE(collector.queryActiveTmuxSessions().empty());

  tmux.run("new-session -d -s work -c " + folder.path().string());
  tmux.run("new-window -t work");
  const auto sessions = collector.queryActiveTmuxSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], (ActiveTmuxSessionInfo{.name = "work",
                                                .windowCount = 2,
                                                .attached = false,
                                                .workingDirectory = folder.path().string()}));
}

TEST(HostMetricsSourceProcfs, ReadsTheProcessInformationFiles) {
  TempDir proc;
  std::ofstream(proc.path() / "cpuinfo")
      << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\n\n"
         "processor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n";
  std::ofstream(proc.path() / "loadavg") << "1.25 0.50 0.10 2/345 6789\n";
  std::ofstream(proc.path() / "meminfo")
      << "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
         "MemAvailable:    6144000 kB\n";
  auto source = makeHostMetricsSource(proc.path());
  EXPECT_EQ(source->processorBrand(), "Test CPU @ 3.00GHz");
  EXPECT_EQ(source->oneMinuteLoadAverage(), 1.25);
  EXPECT_EQ(source->usedMemoryBytes(), std::uint64_t{10240000} * 1024);

  TempDir empty;
  auto missing = makeHostMetricsSource(empty.path());
  EXPECT_FALSE(missing->processorBrand());
  EXPECT_FALSE(missing->oneMinuteLoadAverage());
  EXPECT_FALSE(missing->usedMemoryBytes());

  // This machine's own files give a load and a used amount.
  auto system = makeHostMetricsSource();
  EXPECT_TRUE(system->oneMinuteLoadAverage());
  EXPECT_TRUE(system->usedMemoryBytes());
}

}  // namespace
}  // namespace quillane
