// The `agent` word: in-process over a recorded service manager for every path, and the built
// program where there is no user manager at all (as on these test machines).
#include "cli/agent_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "cli/command_line_arguments.h"
#include "cli/companion_home.h"
#include "cli/console.h"
#include "shared/storage/secure_file.h"
#include "test_support/fake_command_runner.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kUsage =
    "Usage: quillane-remote-companion agent [install [--relay-url wss://...] [--no-lan] | "
    "uninstall | restart | status]\n";

class AgentWordTest : public ::testing::Test {
 protected:
  AgentWordTest() { writeFileAtomically(program, "#!/bin/sh\n", 0755); }

  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    service.calls.clear();
    return runAgentWord(manager, CommandLineArguments(std::move(args)), console, program);
  }
  std::string unit() const { return readFileIfExists(manager.paths.unitFile).value_or(""); }

  TempDir folder;
  fs::path program = folder.path() / "program";
  FakeCommandRunner service;
  LaunchAgentManager manager{folder.path() / "home", "/nonexistent/tmux", service.runner(),
                             service.sleeper()};
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err};
};

TEST_F(AgentWordTest, StatusPrintsTheServicesStateThenTheBinarySignatureAndLog) {
  const std::string tail = "Binary:    " + manager.paths.binary.string() + "\n" +
                           manager.signatureSummary() + "\n" +
                           "Log:       " + manager.paths.logFile().string() + "\n";
  struct Case {
    std::string name;
    LaunchAgentManager::CommandResult shown;
    std::string head;
  };
  for (const auto& c : std::vector<Case>{
           {"no user manager", kNoUserManager, "Agent:     not installed\n"},
           {"not installed", kShowNotFound, "Agent:     not installed\n"},
           {"loaded, not running", kShowLoadedStopped,
            "Agent:     loaded, not running\nRestarts:  0\n"},
           {"running", kShowRunning, "Agent:     running (pid 4242)\nRestarts:  3\n"},
           {"running without a main process",
            {0, "LoadState=loaded\nSubState=running\n"},
            "Agent:     running (pid ?)\n"},
           {"failed, restarting", kShowFailedRestarting,
            "Agent:     loaded, not running\nLast exit: 1\nRestarts:  7\n"},
       }) {
    SCOPED_TRACE(c.name);
    service.answer(kSystemctlShow, {c.shown});
    // The word alone means `status`.
    for (const auto& args : std::vector<std::vector<std::string>>{{"agent"}, {"agent", "status"}}) {
      EXPECT_EQ(run(args), 0);
      EXPECT_EQ(out.str(), c.head + tail);
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST_F(AgentWordTest, InstallPrintsEachLineOfTheManagerThenHowToCheckIt) {
  EXPECT_EQ(run({"agent", "install"}), 0);
  const auto& paths = manager.paths;
  EXPECT_EQ(out.str(),
            "- Installed binary: " + paths.binary.string() + "\n- " + manager.signatureSummary() +
                "\n- Wrote systemd user unit: " + paths.unitFile.string() +
                "\n- Started com.quillane.vestrel.companion (starts at login, restarted by "
                "systemd if it exits)\n- Log: " +
                paths.logFile().string() +
                "\nCheck it with: quillane-remote-companion agent status\n");
  EXPECT_EQ(err.str(), "");
  // Without --relay-url the daemon dials the built-in default relay.
  EXPECT_THAT(unit(), HasSubstr("\"--relay-url\" \"wss://relay.quillane.invalid/v1/relay\"\n"));

  EXPECT_EQ(run({"agent", "install", "--no-lan", "--relay-url", "ws://127.0.0.1:9/v1/relay"}), 0);
  EXPECT_THAT(unit(), HasSubstr("\"--relay-url\" \"ws://127.0.0.1:9/v1/relay\" \"--no-lan\"\n"));
}

TEST_F(AgentWordTest, InstallRefusesARelayURLThatIsNotWsOrWssBeforeTouchingAnything) {
  for (const std::string url : {"ftp://relay.example/v1", "https://relay.example/v1",
                                "WSS://relay.example/v1", "not a url", "relay.example/v1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run({"agent", "install", "--relay-url", url}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Invalid relay URL: " + url + "\n");
    EXPECT_TRUE(service.calls.empty());
    EXPECT_FALSE(fs::exists(manager.paths.binary.parent_path()));
    EXPECT_FALSE(fs::exists(manager.paths.unitFile));
  }
}

TEST_F(AgentWordTest, AFailedInstallationSaysWhyOnStandardError) {
  service.answer(kSystemctlReload, {kNoUserManager});
  EXPECT_EQ(run({"agent", "install"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Install failed: systemctl --user daemon-reload failed: Failed to connect to bus: No "
            "such file or directory\n");
  EXPECT_EQ(service.waits.size(), 9u);
}

TEST_F(AgentWordTest, UninstallAndRestartReportAndSucceed) {
  ASSERT_EQ(run({"agent", "install"}), 0);
  EXPECT_EQ(run({"agent", "uninstall"}), 0);
  EXPECT_EQ(out.str(), "- Stopped com.quillane.vestrel.companion\n- Removed " +
                           manager.paths.unitFile.string() +
                           "\n- Kept the binary, pairing and settings (" +
                           manager.paths.binary.string() + ", ~/.config/quillane-vestrel)\n");

  EXPECT_EQ(run({"agent", "restart"}), 0);
  EXPECT_EQ(out.str(), "Restarted com.quillane.vestrel.companion\n");
  service.answer(kSystemctlRestart, {{5,
                                      "Unit com.quillane.vestrel.companion.service not "
                                      "found.\n"}});
  EXPECT_EQ(run({"agent", "restart"}), 0);
  EXPECT_EQ(out.str(), "Not installed (run: quillane-remote-companion agent install)\n");
  EXPECT_EQ(err.str(), "");
}

// The second word is read by place: a flag there is an unknown word.
TEST_F(AgentWordTest, AnUnknownSecondWordPrintsTheAgentUsageAndFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"agent", "start"}, {"agent", "Install"}, {"agent", "--no-lan", "install"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), kUsage);
    EXPECT_TRUE(service.calls.empty());
  }
}

// The built program, run as the owner runs it: by its bare name from PATH, in a home folder
// and a runtime folder of its own, with no user manager to reach and a tmux socket folder of
// its own (install asks tmux for an old companion's session, which must not be the machine's).
class AgentProgramTest : public ::testing::Test {
 protected:
  AgentProgramTest() {
    fs::create_directory(runtime.path() / "run");
    fs::permissions(runtime.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  CompanionProcess::Result runFromPATH(const std::string& args) {
    const fs::path out = runtime.path() / "out";
    const fs::path err = runtime.path() / "err";
    const std::string command = "cd '" + home.home().string() + "' && env -i HOME='" +
                                home.home().string() + "' XDG_RUNTIME_DIR='" +
                                (runtime.path() / "run").string() + "' TMUX_TMPDIR='" +
                                runtime.path().string() + "' PATH='" +
                                fs::path(CompanionProcess::binary()).parent_path().string() +
                                ":/usr/bin:/bin' quillane-remote-companion " + args + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    return {{WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0},
            readFileIfExists(out).value_or(""),
            readFileIfExists(err).value_or("")};
  }

  CompanionHome home;
  TempDir runtime;
  LaunchAgentManager::Paths paths = LaunchAgentManager::Paths::forHome(home.home());
};

TEST_F(AgentProgramTest, InstallFromPATHCopiesTheRunningProgramAndReportsTheMissingManager) {
  const auto result = runFromPATH("agent install --relay-url ws://127.0.0.1:9/v1/relay");
  EXPECT_EQ(result.exit.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("Install failed: systemctl --user daemon-reload failed: "));
  // The program copied is the one that ran, though its first argument named no file.
  EXPECT_EQ(readFileIfExists(paths.binary), readFileIfExists(CompanionProcess::binary()));
  EXPECT_EQ(fileMode(paths.binary), 0755u);
  EXPECT_THAT(readFileIfExists(paths.unitFile).value_or(""),
              HasSubstr("ExecStart=\"" + paths.binary.string() +
                        "\" \"serve-relay\" \"--agent\" \"--relay-url\" "
                        "\"ws://127.0.0.1:9/v1/relay\"\n"));

  const auto status = runFromPATH("agent");
  EXPECT_EQ(status.exit.status, 0);
  EXPECT_THAT(status.out,
              StartsWith("Agent:     not installed\nBinary:    " + paths.binary.string() + "\n"));
}

// The log is the daemon's own standard output and error under the service manager. A stream
// opened without append mode is made to append before the log is emptied, so the run's first
// line starts the emptied log instead of following a hole of the old size.
TEST_F(AgentProgramTest, ServeRelayUnderTheAgentRotatesItsLogBeforeItsFirstLine) {
  fs::create_directories(paths.logDirectory);
  const std::string old(LaunchAgentManager::maxLogBytes + 1, 'x');
  writeFileAtomically(paths.logFile(), old, 0644);
  const int log = ::open(paths.logFile().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(log, 0);
  ::lseek(log, 0, SEEK_END);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  std::vector<std::string> argvText{
      CompanionProcess::binary(), "serve-relay", "--agent", "--no-lan", "--relay-url", "not a url"};
  std::vector<std::string> envText{"HOME=" + home.home().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& item : argvText) argv.push_back(item.data());
  for (auto& item : envText) envp.push_back(item.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  EXPECT_EQ(readFileIfExists(paths.logFile().string() + ".1"), old);
  const auto written = readFileIfExists(paths.logFile()).value_or("");
  EXPECT_TRUE(std::regex_match(
      written, std::regex(R"(=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ companion started by systemd )"
                          R"(\(pid \d+\) ===\nInvalid relay URL: not a url\n)")))
      << written.substr(0, 200);
}

}  // namespace
}  // namespace quillane
