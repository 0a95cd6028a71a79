// The launch agent manager over a recorded service manager: no test here needs a running user
// manager. The written unit is checked by systemd-analyze, which reads it offline.
#include "core/agent/launch_agent_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "shared/storage/secure_file.h"
#include "test_support/fake_command_runner.h"
#include "test_support/folder_write_watch.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Status = LaunchAgentManager::Status;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string contentsOf(const fs::path& path) { return readFileIfExists(path).value_or(""); }

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class LaunchAgentManagerTest : public ::testing::Test {
 protected:
  LaunchAgentManagerTest() {
    fs::create_directories(home());
    writeFileAtomically(program, "#!/bin/sh\necho new companion\n", 0700);
    writeFileAtomically(tmux, "#!/bin/sh\n", 0755);
  }

  fs::path home() const { return folder.path() / "home"; }
  LaunchAgentManager manager(const std::string& tmuxPath = "/nonexistent/tmux") {
    return LaunchAgentManager(home(), tmuxPath, service.runner(), service.sleeper());
  }

  TempDir folder;
  fs::path program = folder.path() / "build-output";
  fs::path tmux = folder.path() / "tmux";
  FakeCommandRunner service;
  const LaunchAgentManager::Options options{.relayURL = "wss://relay.example/v1/relay"};
};

TEST_F(LaunchAgentManagerTest, PlacesAreFixedInTheHomeFolder) {
  const auto paths = LaunchAgentManager::Paths::forHome("/home/ada");
  EXPECT_EQ(paths.binary, "/home/ada/.local/bin/quillane-remote-companion");
  EXPECT_EQ(paths.unitFile,
            "/home/ada/.config/systemd/user/com.quillane.vestrel.companion.service");
  EXPECT_EQ(paths.logFile(), "/home/ada/.local/state/quillane-vestrel/companion.log");
}

TEST_F(LaunchAgentManagerTest, InstallCopiesTheProgramWritesTheUnitAndStartsTheService) {
  const auto agent = manager();
  const auto lines = agent.install(program, options);

  const auto& paths = agent.paths;
  EXPECT_THAT(lines,
              ElementsAre("Installed binary: " + paths.binary.string(), agent.signatureSummary(),
                          "Wrote systemd user unit: " + paths.unitFile.string(),
                          "Started com.quillane.vestrel.companion (starts at login, restarted "
                          "by systemd if it exits)",
                          "Log: " + paths.logFile().string()));
  // An older instance is stopped before the manager reads the new unit and starts it.
  EXPECT_THAT(service.calls, ElementsAre(kSystemctlDisable, kSystemctlReload, kSystemctlEnable));
  EXPECT_TRUE(service.waits.empty());

  // The copy is complete and executable, and no temporary file is left beside it.
  EXPECT_EQ(contentsOf(paths.binary), contentsOf(program));
  EXPECT_EQ(modeOf(paths.binary), 0755u);
  EXPECT_THAT(filesIn(paths.binary.parent_path()), ElementsAre("quillane-remote-companion"));
  EXPECT_EQ(contentsOf(paths.unitFile), agent.unitText(options));
  EXPECT_TRUE(fs::is_directory(paths.logDirectory));
}

TEST_F(LaunchAgentManagerTest, InstallReplacesAnOlderProgramInOneRename) {
  const auto agent = manager();
  fs::create_directories(agent.paths.binary.parent_path());
  writeFileAtomically(agent.paths.binary, "old", 0755);
  std::ifstream heldOpen(agent.paths.binary);  // a running old program keeps its file
  agent.install(program, options);
  EXPECT_EQ(contentsOf(agent.paths.binary), contentsOf(program));
  std::string old;
  heldOpen >> old;
  EXPECT_EQ(old, "old");
}

TEST_F(LaunchAgentManagerTest, InstallingTheInstalledProgramCopiesNothing) {
  const auto agent = manager();
  agent.install(program, options);
  // Also through a symbolic link to the installed file.
  const fs::path link = folder.path() / "link";
  fs::create_symlink(agent.paths.binary, link);
  for (const fs::path& source : {agent.paths.binary, link}) {
    SCOPED_TRACE(source);
    const auto lines = agent.install(source, options);
    EXPECT_EQ(lines.front(), "Binary already in place: " + agent.paths.binary.string());
    EXPECT_EQ(contentsOf(agent.paths.binary), contentsOf(program));
  }
}

TEST_F(LaunchAgentManagerTest, AFailedRenameRemovesTheTemporaryCopy) {
  const auto agent = manager();
  // A folder (not empty) where the program goes cannot be replaced by a file.
  fs::create_directories(agent.paths.binary / "inside");
  try {
    agent.install(program, options);
    FAIL() << "installed over a folder";
  } catch (const LaunchAgentError& error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "Could not install the binary: Is a directory");
  }
  EXPECT_THAT(filesIn(agent.paths.binary.parent_path()), ElementsAre("quillane-remote-companion"));
  EXPECT_FALSE(fs::exists(agent.paths.unitFile));
  EXPECT_TRUE(service.calls.empty());
}

// An install killed while it copies leaves its temporary copy beside the program (private to
// nobody but a dead writer); the next install removes it and puts the whole program in place.
TEST_F(LaunchAgentManagerTest, TheCopyOfAnInstallKilledMidWayIsRemovedByTheNext) {
  const auto agent = manager();
  const auto bin = agent.paths.binary.parent_path();
  fs::create_directories(bin);
  const fs::path large = folder.path() / "large-build-output";
  { std::ofstream out(large); }
  fs::resize_file(large, 128 * 1024 * 1024);
  FolderWriteWatch watch(bin);

  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    try {
      agent.install(large, options);
    } catch (...) {
    }
    ::_exit(0);
  }
  // The first bytes reaching a file beside the program end the installer.
  const std::string temporary = watch.firstWritten(
      [&](std::string_view name) { return name != agent.paths.binary.filename().string(); });
  ::kill(installer, SIGKILL);
  ::waitpid(installer, nullptr, 0);
  ASSERT_FALSE(temporary.empty());
  ASSERT_TRUE(fs::exists(bin / temporary)) << "the installer finished before it was killed";
  EXPECT_FALSE(fs::exists(agent.paths.binary));

  agent.install(program, options);
  EXPECT_THAT(filesIn(bin), ElementsAre("quillane-remote-companion"));
  EXPECT_EQ(contentsOf(agent.paths.binary), contentsOf(program));
  EXPECT_EQ(modeOf(agent.paths.binary), 0755u);
}

TEST_F(LaunchAgentManagerTest, StartingIsTriedTenTimesThreeHundredMillisecondsApart) {
  using namespace std::chrono_literals;
  const LaunchAgentManager::CommandResult refused{1, "  Failed to enable unit: Access denied\n"};

  // Two refusals, then the service starts: the same closing lines as at once.
  service.answer(kSystemctlEnable, {refused, refused, {0, ""}});
  const auto lines = manager().install(program, options);
  EXPECT_EQ(lines.back(), "Log: " + manager().paths.logFile().string());
  EXPECT_THAT(service.waits, ElementsAre(300ms, 300ms));

  struct Case {
    std::string name;
    std::string failing;
    LaunchAgentManager::CommandResult answer;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"refused", kSystemctlEnable, refused,
            "systemctl --user enable --now failed: Failed to enable unit: Access denied"},
           {"no user manager", kSystemctlReload, kNoUserManager,
            "systemctl --user daemon-reload failed: Failed to connect to bus: No such file or "
            "directory"},
       }) {
    SCOPED_TRACE(c.name);
    service = FakeCommandRunner();
    service.answer(c.failing, {c.answer});
    try {
      manager().install(program, options);
      FAIL() << "installed";
    } catch (const LaunchAgentError& error) {
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), c.failing), 10);
    EXPECT_EQ(service.waits, std::vector(9, 300ms));
  }
}

TEST_F(LaunchAgentManagerTest, TheOldTmuxCompanionIsStoppedByItsExactSessionName) {
  const std::string stoppedLine = "Stopped the old tmux-based companion (session ql-relay-daemon)";
  struct Case {
    std::string name;
    std::string tmuxPath;
    int hasStatus;
    int killStatus;
    std::vector<std::string> tmuxCalls;
    bool reported;
  };
  for (const auto& c : std::vector<Case>{
           {"running",
            tmux.string(),
            0,
            0,
            {"tmux has-session -t =ql-relay-daemon", "tmux kill-session -t =ql-relay-daemon"},
            true},
           {"kill refused",
            tmux.string(),
            0,
            1,
            {"tmux has-session -t =ql-relay-daemon", "tmux kill-session -t =ql-relay-daemon"},
            false},
           {"no such session",
            tmux.string(),
            1,
            0,
            {"tmux has-session -t =ql-relay-daemon"},
            false},
           {"no tmux", (folder.path() / "missing").string(), 0, 0, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    service = FakeCommandRunner();
    service.answer("tmux has-session -t =ql-relay-daemon", {{c.hasStatus, ""}});
    service.answer("tmux kill-session -t =ql-relay-daemon", {{c.killStatus, ""}});
    const auto lines = manager(c.tmuxPath).install(program, options);
    std::vector<std::string> tmuxCalls;
    for (const auto& call : service.calls) {
      if (call.starts_with("tmux")) tmuxCalls.push_back(call);
    }
    EXPECT_EQ(tmuxCalls, c.tmuxCalls);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), stoppedLine), c.reported ? 1 : 0);
  }
}

TEST_F(LaunchAgentManagerTest, TheUnitRunsTheDaemonUnderTheServiceManager) {
  const auto agent = manager();
  for (const bool directLAN : {true, false}) {
    const auto arguments =
        agent.programArguments({.relayURL = "wss://relay.example/v1", .directLAN = directLAN});
    EXPECT_EQ(arguments.back(), directLAN ? "wss://relay.example/v1" : "--no-lan");
  }
  const auto text = agent.unitText(options);
  const std::string binary = agent.paths.binary.string();
  const std::string log = agent.paths.logFile().string();
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"" + binary +
                              "\" \"serve-relay\" \"--agent\" \"--relay-url\" "
                              "\"wss://relay.example/v1/relay\"\n"));
  for (const std::string& line : std::vector<std::string>{
           "Restart=always", "RestartSec=5", "WorkingDirectory=" + home().string(),
           "StandardOutput=append:" + log, "StandardError=append:" + log,
           std::string("Environment=\"PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:"
                       "/sbin\" \"LANG=C.UTF-8\"")}) {
    EXPECT_THAT(text, HasSubstr("\n" + line + "\n"));
  }
  // A service of the graphical session, which brings the display: started with it (not with
  // the user manager, before any desktop has imported DISPLAY), after it, and stopped with it.
  auto section = [&](const std::string& name) {
    const auto start = text.find("\n[" + name + "]\n");
    if (start == std::string::npos) return std::string();
    const auto end = text.find("\n[", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
  };
  EXPECT_THAT(section("Unit"), HasSubstr("\nPartOf=graphical-session.target\n"));
  EXPECT_THAT(section("Unit"), HasSubstr("\nAfter=graphical-session.target\n"));
  EXPECT_THAT(section("Install"), HasSubstr("\nWantedBy=graphical-session.target\n"));
  EXPECT_THAT(text, Not(HasSubstr("default.target")));
}

// What the owner typed reaches the daemon unchanged: specifiers, variables, quotes and
// backslashes are escaped; a control character cannot be written in a unit at all.
TEST_F(LaunchAgentManagerTest, TheRelayURLIsQuotedForTheUnit) {
  const auto agent = manager();
  const auto text = agent.unitText({.relayURL = R"(wss://r.example/a%20b?x=$HOME&q="\")"});
  EXPECT_THAT(text, HasSubstr(R"("--relay-url" "wss://r.example/a%%20b?x=$$HOME&q=\"\\\"")"));
  EXPECT_THROW(agent.unitText({.relayURL = "wss://r.example/\nExecStartPre=/bin/false"}),
               LaunchAgentError);
}

TEST_F(LaunchAgentManagerTest, TheWrittenUnitPassesSystemdAnalyze) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  const auto agent = manager();
  agent.install(program, {.relayURL = "wss://r.example/a%20b?x=$1", .directLAN = false});
  const fs::path runtime = folder.path() / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path report = folder.path() / "verify.txt";
  const std::string command = "XDG_RUNTIME_DIR='" + runtime.string() +
                              "' systemd-analyze verify --user '" + agent.paths.unitFile.string() +
                              "' >'" + report.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << contentsOf(report);
  EXPECT_EQ(contentsOf(report), "");
}

TEST_F(LaunchAgentManagerTest, UninstallStopsTheServiceAndRemovesOnlyTheUnit) {
  const auto agent = manager();
  agent.install(program, options);
  const auto kept = "Kept the binary, pairing and settings (" + agent.paths.binary.string() +
                    ", ~/.config/quillane-vestrel)";
  service.calls.clear();
  EXPECT_THAT(agent.uninstall(), ElementsAre("Stopped com.quillane.vestrel.companion",
                                             "Removed " + agent.paths.unitFile.string(), kept));
  EXPECT_THAT(service.calls, ElementsAre(kSystemctlDisable));
  EXPECT_FALSE(fs::exists(agent.paths.unitFile));
  EXPECT_TRUE(fs::exists(agent.paths.binary));
  EXPECT_TRUE(fs::exists(agent.paths.logDirectory));

  // Again, with nothing left to stop or remove.
  service.answer(kSystemctlDisable, {{1,
                                      "Failed to disable unit: Unit file "
                                      "com.quillane.vestrel.companion.service does not exist.\n"}});
  EXPECT_THAT(agent.uninstall(),
              ElementsAre("com.quillane.vestrel.companion was not running", kept));
}

TEST_F(LaunchAgentManagerTest, RestartIsTheServiceManagersRestart) {
  EXPECT_TRUE(manager().restart());
  service.answer(kSystemctlRestart,
                 {{5,
                   "Failed to restart com.quillane.vestrel.companion.service: Unit "
                   "com.quillane.vestrel.companion.service not found.\n"}});
  EXPECT_FALSE(manager().restart());
  EXPECT_THAT(service.calls, ElementsAre(kSystemctlRestart, kSystemctlRestart));
}

TEST_F(LaunchAgentManagerTest, StatusReadsTheUnitsStateMainProcessExitAndRestarts) {
  struct Case {
    std::string name;
    LaunchAgentManager::CommandResult shown;
    Status expected;
  };
  for (const auto& c : std::vector<Case>{
           {"no user manager", kNoUserManager, Status{}},
           {"not installed", kShowNotFound, Status{}},
           {"loaded, not running", kShowLoadedStopped, Status{.loaded = true, .restarts = 0}},
           {"running", kShowRunning,
            Status{.loaded = true, .running = true, .pid = 4242, .restarts = 3}},
           {"failed, restarting", kShowFailedRestarting,
            Status{.loaded = true, .lastExitCode = "1", .restarts = 7}},
       }) {
    SCOPED_TRACE(c.name);
    service = FakeCommandRunner();
    service.answer(kSystemctlShow, {c.shown});
    EXPECT_EQ(manager().status(), c.expected);
    EXPECT_THAT(service.calls, ElementsAre(kSystemctlShow));
  }
}

TEST_F(LaunchAgentManagerTest, ParsingTakesTheFirstValueOfEachPropertyAndSkipsTheUnreadable) {
  struct Case {
    std::string output;
    Status expected;
  };
  for (const auto& c : std::vector<Case>{
           {"\t LoadState=loaded \nSubState=running\nMainPID=abc\nNRestarts=x\n",
            Status{.loaded = true, .running = true}},
           {"LoadState=loaded\nSubState=running\nSubState=dead\nMainPID=7\nMainPID=8\n",
            Status{.loaded = true, .running = true, .pid = 7}},
           {"LoadState=loaded\nExecMainCode=2\nExecMainStatus=9\n",
            Status{.loaded = true, .lastExitCode = "killed by signal 9"}},
           {"LoadState=loaded\nExecMainCode=3\nExecMainStatus=11\n",
            Status{.loaded = true, .lastExitCode = "dumped core on signal 11"}},
           {"LoadState=bad-setting\nSubState=running\nMainPID=7\n", Status{}},
           {"", Status{}},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(LaunchAgentManager::parseSystemctlShow(c.output), c.expected);
  }
}

class LogRotationTest : public ::testing::Test {
 protected:
  fs::path log() const { return folder.path() / "companion.log"; }
  fs::path rotated() const { return folder.path() / "companion.log.1"; }
  void writeLog(std::size_t bytes, char fill) {
    writeFileAtomically(log(), std::string(bytes, fill), 0644);
  }

  TempDir folder;
  static constexpr std::int64_t kMax = LaunchAgentManager::maxLogBytes;
};

TEST_F(LogRotationTest, ALogPastFiveMebibytesIsCopiedAsideAndEmptiedInPlace) {
  EXPECT_EQ(kMax, 5242880);
  EXPECT_FALSE(LaunchAgentManager::rotateLogIfNeeded(log(), kMax));  // no log yet

  writeLog(kMax, 'a');
  EXPECT_FALSE(LaunchAgentManager::rotateLogIfNeeded(log(), kMax));
  EXPECT_EQ(fs::file_size(log()), static_cast<std::uintmax_t>(kMax));
  EXPECT_FALSE(fs::exists(rotated()));

  writeFileAtomically(rotated(), "an older rotation", 0644);
  writeLog(kMax + 1, 'b');
  struct stat before {};
  ::stat(log().c_str(), &before);
  EXPECT_TRUE(LaunchAgentManager::rotateLogIfNeeded(log(), kMax));
  EXPECT_EQ(contentsOf(rotated()), std::string(kMax + 1, 'b'));
  EXPECT_EQ(fs::file_size(log()), 0u);
  struct stat after {};
  ::stat(log().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same file, still the one being written
}

TEST_F(LogRotationTest, AFailedCopyLeavesTheLogAsItIs) {
  writeLog(kMax + 1, 'c');
  fs::create_directories(rotated() / "in-the-way");
  EXPECT_FALSE(LaunchAgentManager::rotateLogIfNeeded(log(), kMax));
  EXPECT_EQ(fs::file_size(log()), static_cast<std::uintmax_t>(kMax + 1));
  EXPECT_TRUE(fs::exists(rotated() / "in-the-way"));
}

// A writer whose descriptor does not append would go on at its old offset after the log is
// emptied, leaving a hole of the old size; once in append mode its next line starts the log.
TEST_F(LogRotationTest, AWriterOfTheLogIsPutInAppendModeBeforeTheLogIsEmptied) {
  writeLog(kMax + 1, 'd');
  const int writer = ::open(log().c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::lseek(writer, 0, SEEK_END), kMax + 1);
  const fs::path other = folder.path() / "other";
  writeFileAtomically(other, "", 0644);
  const int bystander = ::open(other.c_str(), O_WRONLY);

  const std::array fds{writer, bystander};
  LaunchAgentManager::appendToLogThrough(fds, log());
  EXPECT_TRUE(LaunchAgentManager::rotateLogIfNeeded(log(), kMax));
  ASSERT_EQ(::write(writer, "next\n", 5), 5);
  EXPECT_EQ(contentsOf(log()), "next\n");
  EXPECT_EQ(::fcntl(bystander, F_GETFL) & O_APPEND, 0);
  ::close(writer);
  ::close(bystander);
}

}  // namespace
}  // namespace quillane
