#include "core/host/git_project_shortcuts_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process_launcher.h"
#include "shared/json/json_coding.h"
#include "test_support/coordinator_service_mocks.h"
#include "test_support/eventually.h"
#include "test_support/manual_time_source.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Optional;

constexpr Date kCheckedAt = Date::fromSecondsSince1970(1'780'000'000);

// Real git repositories in a temporary folder, listed in a projects file beside them.
class GitProjectShortcutsManagerTest : public ::testing::Test {
 protected:
  static bool gitAvailable() {
    return std::filesystem::exists(GitProjectShortcutsManager::kGitPath);
  }

  void SetUp() override {
    if (!gitAvailable()) GTEST_SKIP() << "git is not installed";
  }

  // Runs git in `folder` with a fixed identity; fails the test when git fails.
  void git(const std::filesystem::path& folder, std::vector<std::string> args) {
    std::vector<std::string> argv{"git",
                                  "-c",
                                  "user.name=Owner",
                                  "-c",
                                  "user.email=o@example.com",
                                  "-c",
                                  "init.defaultBranch=trunk",
                                  "-c",
                                  "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done =
        launcher->runToExit({.executable = std::string(GitProjectShortcutsManager::kGitPath),
                             .arguments = argv,
                             .environment = {"HOME=" + folder.string(), "PATH=/usr/bin:/bin"},
                             .workingDirectory = folder.string()},
                            20s);
    ASSERT_TRUE(done && done->exitStatus == 0) << args.front();
  }
  void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // A repository with `commits` commits of one file each.
  std::filesystem::path makeRepository(const std::string& name, int commits) {
    const auto path = folder.path() / name;
    std::filesystem::create_directories(path);
    git(path, {"init", "-q"});
    for (int i = 1; i <= commits; ++i) {
      writeText(path / ("file" + std::to_string(i) + ".txt"), std::to_string(i));
      git(path, {"add", "."});
      git(path, {"commit", "-q", "-m", "commit " + std::to_string(i)});
    }
    return path;
  }
  void listProjects(const std::vector<std::pair<std::string, std::filesystem::path>>& projects) {
    Json entries = Json::array();
    for (const auto& [id, path] : projects) {
      entries.push_back({{"id", id}, {"directoryPath", path.string()}});
    }
    writeText(projectsFile, entries.dump());
  }
  ProjectShortcutStatusResult inspect(
      const std::string& id,
      ProjectShortcutActionKind action = ProjectShortcutActionKind::inspectGitAndFiles,
      TmuxPTYController* tmux = nullptr) {
    return manager.executeShortcutCommand({.projectId = id, .action = action}, tmux);
  }

  TempDir folder;
  std::filesystem::path projectsFile = folder.path() / "projects.json";
  std::shared_ptr<ChildProcessLauncher> launcher = makeChildProcessLauncher();
  GitProjectShortcutsManager manager{
      ProjectShortcutStore(projectsFile),
      launcher,
      {.timeSource = std::make_shared<ManualTimeSource>(kCheckedAt)}};
};

TEST_F(GitProjectShortcutsManagerTest, ACleanRepositoryReportsBranchThreeNewestCommitsAndFiles) {
  const auto repo = makeRepository("clean", 4);
  listProjects({{"clean", repo}});
  const auto result = inspect("clean");
  EXPECT_TRUE(result.directoryExists);
  EXPECT_EQ(result.project.directoryPath, repo.string());
  EXPECT_EQ(result.gitBranch, "trunk");
  EXPECT_EQ(result.gitSummary, "Clean working tree");
  ASSERT_EQ(result.recentCommits.size(), 3u);
  EXPECT_THAT(result.recentCommits[0], ::testing::MatchesRegex("[0-9a-f]+ commit 4"));
  EXPECT_THAT(result.recentCommits[2], ::testing::MatchesRegex("[0-9a-f]+ commit 2"));
  EXPECT_THAT(result.keyFiles, ElementsAre("file1.txt", "file2.txt", "file3.txt", "file4.txt"));
  EXPECT_TRUE(result.tmuxSessionReady);
  EXPECT_EQ(result.checkedAt, kCheckedAt);
}

TEST_F(GitProjectShortcutsManagerTest, RepositoryStatesAsGitReportsThem) {
  const auto dirty = makeRepository("dirty", 1);
  writeText(dirty / "file1.txt", "changed");
  writeText(dirty / "new.txt", "new");
  const auto empty = makeRepository("empty", 0);
  writeText(empty / "draft.txt", "draft");
  const auto plain = folder.path() / "plain";
  writeText(plain / "notes.txt", "not a repository");
  const auto outer = makeRepository("outer", 1);
  const auto inner = outer / "inner";
  writeText(inner / "x.txt", "inside");
  const auto detached = makeRepository("detached", 2);
  git(detached, {"checkout", "-q", "--detach", "HEAD~1"});
  listProjects({{"dirty", dirty},
                {"empty", empty},
                {"plain", plain},
                {"inner", inner},
                {"detached", detached},
                {"gone", folder.path() / "gone"}});

  const auto dirtyResult = inspect("dirty");
  EXPECT_EQ(dirtyResult.gitSummary, "M file1.txt\n?? new.txt");
  EXPECT_EQ(dirtyResult.recentCommits.size(), 1u);

  // No commits yet: git cannot name the branch and has no log.
  const auto emptyResult = inspect("empty");
  EXPECT_TRUE(emptyResult.directoryExists);
  EXPECT_EQ(emptyResult.gitBranch, "main");
  EXPECT_EQ(emptyResult.gitSummary, "?? draft.txt");
  EXPECT_TRUE(emptyResult.recentCommits.empty());

  const auto plainResult = inspect("plain");
  EXPECT_TRUE(plainResult.directoryExists);
  EXPECT_EQ(plainResult.gitBranch, "main");
  EXPECT_EQ(plainResult.gitSummary, "Clean working tree");
  EXPECT_TRUE(plainResult.recentCommits.empty());
  EXPECT_THAT(plainResult.keyFiles, ElementsAre("notes.txt"));
  EXPECT_TRUE(plainResult.tmuxSessionReady);

  // A folder inside another repository reports that repository.
  const auto innerResult = inspect("inner");
  EXPECT_EQ(innerResult.gitBranch, "trunk");
  EXPECT_EQ(innerResult.gitSummary, "?? ./");
  EXPECT_EQ(innerResult.recentCommits.size(), 1u);

  EXPECT_EQ(inspect("detached").gitBranch, "HEAD");

  const auto goneResult = inspect("gone");
  EXPECT_FALSE(goneResult.directoryExists);
  EXPECT_EQ(goneResult.project.id, "gone");
  EXPECT_EQ(goneResult.gitBranch, "unavailable");
  EXPECT_EQ(goneResult.gitSummary, "Directory not found at " + (folder.path() / "gone").string());
  EXPECT_TRUE(goneResult.recentCommits.empty());
  EXPECT_TRUE(goneResult.keyFiles.empty());
  EXPECT_FALSE(goneResult.tmuxSessionReady);
}

TEST_F(GitProjectShortcutsManagerTest, AnUnlistedIdComesBackAsAPlaceholderNamingTheFile) {
  listProjects({});
  const std::string requested(50, 'z');
  const auto result = inspect(requested);
  EXPECT_EQ(result.project,
            (ProjectShortcutDefinition{.id = std::string(40, 'z'), .title = "Unknown project"}));
  EXPECT_FALSE(result.directoryExists);
  EXPECT_EQ(result.gitBranch, "unavailable");
  EXPECT_EQ(result.gitSummary,
            "This project is not listed in " + projectsFile.string() + " on the Mac.");
  EXPECT_FALSE(result.tmuxSessionReady);
  EXPECT_EQ(result.checkedAt, kCheckedAt);
}

TEST_F(GitProjectShortcutsManagerTest, KeyFilesAreTheFirstEightVisibleNamesInByteOrder) {
  const auto path = folder.path() / "many";
  for (const std::string name :
       {".git", ".env", "b.txt", "A.md", "src", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) {
    writeText(path / name / "x", "");
  }
  listProjects({{"many", path}});
  EXPECT_THAT(inspect("many").keyFiles, ElementsAre("A.md", "b.txt", "c", "d", "e", "f", "g", "h"));
}

TEST_F(GitProjectShortcutsManagerTest, OnlyTheWorkspaceActionAsksTmuxForTheProjectSession) {
  const auto repo = makeRepository("web_app", 1);
  writeText(projectsFile,
            Json::array({{{"directoryPath", repo.string()}, {"defaultTmuxSession", "Dev Shell"}}})
                .dump());
  MockTmuxPTYController tmux;
  EXPECT_CALL(tmux, ensureAndCaptureTmuxSession(_, _)).Times(0);
  EXPECT_TRUE(
      inspect("web-app", ProjectShortcutActionKind::inspectGitAndFiles, &tmux).directoryExists);
  EXPECT_TRUE(
      inspect("web-app", ProjectShortcutActionKind::runSafeDiagnostic, &tmux).directoryExists);
  ::testing::Mock::VerifyAndClearExpectations(&tmux);

  EXPECT_CALL(tmux, ensureAndCaptureTmuxSession("Dev-Shell", Optional(Eq(repo.string()))))
      .WillOnce(::testing::Return(TerminalOutputEvent{}));
  const auto opened = inspect("web-app", ProjectShortcutActionKind::openTmuxWorkspace, &tmux);
  EXPECT_TRUE(opened.tmuxSessionReady);
  EXPECT_EQ(opened.gitBranch, "trunk");
}

// A listed repository whose own configuration names programs for each way git may start one
// while the three commands run; the markers they would create must never appear.
TEST_F(GitProjectShortcutsManagerTest, ARepositorysOwnConfigurationStartsNoProgram) {
  const auto markers = folder.path() / "markers";
  std::filesystem::create_directories(markers);
  auto marking = [&](const std::string& name) {
    return "sh -c 'touch " + (markers / name).string() + "; cat'";
  };
  const auto repo = makeRepository("hostile", 2);
  // A submodule with a content filter of its own, which a look into its work tree would run;
  // the tracked ".gitmodules" asks for that look whatever the configuration says.
  const auto library = makeRepository("library", 1);
  git(repo,
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
  git(repo, {"config", "-f", ".gitmodules", "submodule.lib.ignore", "none"});
  git(repo, {"add", ".gitmodules"});
  git(repo, {"commit", "-q", "-m", "library"});
  git(repo / "lib", {"config", "filter.sub.clean", marking("submodule-filter")});
  writeText(repo / ".git/modules/lib/info/attributes", "* filter=sub\n");
  // The repository's own: a file system monitor, a hook on every index change, a content
  // filter required for every file (also as a long-running process), a pager, signatures.
  git(repo,
      {"config", "core.fsmonitor", "touch " + (markers / "fsmonitor").string() + "; false #"});
  writeText(repo / ".git/hooks/post-index-change",
            "#!/bin/sh\ntouch " + (markers / "hook").string() + "\n");
  std::filesystem::permissions(repo / ".git/hooks/post-index-change",
                               std::filesystem::perms::owner_all);
  writeText(repo / ".git/info/attributes", "* filter=Evil.Name\n");
  git(repo, {"config", "filter.Evil.Name.clean", marking("filter")});
  git(repo, {"config", "filter.Evil.Name.process", marking("filter-process")});
  git(repo, {"config", "filter.Evil.Name.required", "true"});
  git(repo, {"config", "core.pager", marking("pager")});
  git(repo, {"config", "log.showSignature", "true"});
  git(repo, {"config", "gpg.program", marking("gpg")});
  git(repo, {"config", "protocol.ext.allow", "always"});
  // Files whose timestamps changed make status look at their content.
  for (const auto& file : {repo / "file1.txt", repo / "lib/file1.txt"}) {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 5s);
  }
  writeText(repo / "file2.txt", "changed");
  listProjects({{"hostile", repo}});

  const auto result = inspect("hostile");
  EXPECT_EQ(result.gitBranch, "trunk");
  EXPECT_EQ(result.gitSummary, "M file2.txt");
  ASSERT_EQ(result.recentCommits.size(), 3u);
  EXPECT_THAT(result.recentCommits[0], ::testing::MatchesRegex("[0-9a-f]+ library"));
  std::vector<std::string> ran;
  for (const auto& entry : std::filesystem::directory_iterator(markers)) {
    ran.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(ran, ::testing::IsEmpty());
}

// A process that is not running any more, or only as a zombie.
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(GitProjectShortcutsManagerTest, AGitRunPastItsLimitIsEndedWithTheProgramsItStarted) {
  // A stand-in for git that starts children and waits for them, one of them deaf to SIGTERM.
  const auto pids = folder.path() / "pids";
  const auto hanging = folder.path() / "hanging-git";
  writeText(hanging,
            "#!/bin/sh\n[ \"$1\" = config ] && exit 1\n"
            "(trap '' TERM; exec sleep 300) & echo $! >> " +
                pids.string() +
                "\n"
                "sleep 300 & echo $! >> " +
                pids.string() +
                "\n"
                "sh -c 'sleep 300' & echo $! >> " +
                pids.string() + "\nwait\n");
  std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
  GitProjectShortcutsManager manager(ProjectShortcutStore(projectsFile), launcher,
                                     {.gitPath = hanging.string(), .gitTimeLimit = 300ms});
  EXPECT_EQ(manager.runSafeGit(folder.path().string(), {"status", "--short"}), "");

  std::vector<std::string> children;
  std::ifstream list(pids);
  for (std::string pid; std::getline(list, pid);) children.push_back(pid);
  ASSERT_EQ(children.size(), 3u);
  for (const auto& pid : children) {
    EXPECT_TRUE(eventually([&] { return ended(pid); }, 30s)) << pid;
  }
}

TEST_F(GitProjectShortcutsManagerTest, AGitRunPastItsLimitIsKilledAndCountsAsFailed) {
  // A stand-in for git that never ends, and one that writes more than 64 KiB of broken text.
  const auto stalled = folder.path() / "stalled-git";
  writeText(stalled, "#!/bin/sh\nexec sleep 30\n");
  const auto noisy = folder.path() / "noisy-git";
  writeText(noisy,
            "#!/bin/sh\nhead -c 65535 /dev/zero | tr '\\0' a; printf '\\342\\202\\254tail'\n");
  std::filesystem::permissions(stalled, std::filesystem::perms::owner_all);
  std::filesystem::permissions(noisy, std::filesystem::perms::owner_all);
  const auto repo = makeRepository("slow", 1);
  listProjects({{"slow", repo}});

  GitProjectShortcutsManager stalledManager(ProjectShortcutStore(projectsFile), launcher,
                                            {.gitPath = stalled.string(), .gitTimeLimit = 200ms});
  const auto started = std::chrono::steady_clock::now();
  const auto result = stalledManager.executeShortcutCommand(
      {.projectId = "slow", .action = ProjectShortcutActionKind::inspectGitAndFiles}, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_TRUE(result.directoryExists);
  EXPECT_EQ(result.gitBranch, "main");
  EXPECT_EQ(result.gitSummary, "Clean working tree");
  EXPECT_TRUE(result.recentCommits.empty());

  GitProjectShortcutsManager noisyManager(ProjectShortcutStore(projectsFile), launcher,
                                          {.gitPath = noisy.string()});
  const std::string output = noisyManager.runSafeGit(repo.string(), {"status"});
  // The cut falls inside the three-byte euro sign, which becomes one replacement character.
  EXPECT_TRUE(output == std::string(65535, 'a') + "\uFFFD") << output.size();

  GitProjectShortcutsManager missing(ProjectShortcutStore(projectsFile), launcher,
                                     {.gitPath = (folder.path() / "no-git").string()});
  EXPECT_EQ(missing.runSafeGit(repo.string(), {"status"}), "");
}

}  // namespace
}  // namespace quillane
