// A stored change is durable before the owner is told it is done: every state file renamed into
// place is followed by a sync of the configuration folder, so a power cut cannot bring back the
// old file. The system calls of the built program are watched with strace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

TEST(DurableStoreWritesTest, EveryStateFileRenamedIntoPlaceIsFollowedByASyncOfItsFolder) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  CompanionHome home;
  TempDir traces;
  ensureDirectory(home.configDir());
  TestPhone phone("PHONE-ONE", "First Phone");
  home.registry().registerPairedDevice(phone.publicIdentity());

  const auto trace = traces.path() / "calls.txt";
  const CompanionProcess::Options traced{.launcher = {"/usr/bin/strace", "-f", "-y", "-e",
                                                      "trace=rename,fsync", "-o", trace.string()}};
  // The first word creates the identity; these two change the policy and the paired phones.
  for (const auto& word : std::vector<std::vector<std::string>>{{"capabilities", "--enable-camera"},
                                                                {"revoke", "PHONE-ONE"}}) {
    SCOPED_TRACE(word.at(0));
    const auto result = home.run(word, traced);
    if (result.exit.status != 0 && result.err.find("ptrace") != std::string::npos) {
      GTEST_SKIP() << "strace may not trace here: " << result.err;
    }
    ASSERT_EQ(result.exit.status, 0) << result.err;

    const auto lines = linesOf(readFileIfExists(trace).value_or(""));
    const std::regex renamed(R"re(^(\d+) +rename\(".*\.tmp", "(.*)"\) = 0)re");
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_search(lines[i], match, renamed)) continue;
      stored.push_back(std::filesystem::path(match[2].str()).filename().string());
      bool synced = false;
      for (std::size_t j = i + 1; j < lines.size() && !synced; ++j) {
        synced = lines[j].starts_with(match[1].str() + " ") &&
                 lines[j].find(" fsync(") != std::string::npos &&
                 lines[j].ends_with("<" + home.configDir().string() + ">) = 0");
      }
      EXPECT_TRUE(synced) << lines[i];
    }
    const std::string expected =
        word.at(0) == "revoke" ? "paired-devices.json" : "capabilities.json";
    EXPECT_NE(std::find(stored.begin(), stored.end(), expected), stored.end());
  }
}

}  // namespace
}  // namespace quillane
