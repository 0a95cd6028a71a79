#include "platform/child_process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

ChildProcessLaunch shell(const std::string& script, std::vector<std::string> environment = {}) {
  return ChildProcessLaunch{.executable = "/bin/sh",
                            .arguments = {"sh", "-c", script},
                            .environment = std::move(environment)};
}

std::string readAll(int fd, std::chrono::milliseconds patience) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;  // EIO once the child's side is closed
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

TEST(ChildProcessLauncherTest, OneShotRunGivesTheOutputAndOnlyTheGivenEnvironment) {
  auto launcher = makeChildProcessLauncher();
  auto output = launcher->runCapturingOutput(
      shell("echo out; echo err >&2; echo \"[$ONLY][$HOME]\"", {"ONLY=this"}), 3000ms);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "out\n[this][]\n");
}

TEST(ChildProcessLauncherTest, RunToExitReportsTheExitStatusBesideTheOutput) {
  auto launcher = makeChildProcessLauncher();
  auto failed = launcher->runToExit(shell("echo partial; exit 3"), 3000ms);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->output, "partial\n");
  EXPECT_EQ(failed->exitStatus, 3);
  auto killed = launcher->runToExit(shell("kill -9 $$"), 3000ms);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exitStatus, -1);
  auto clean = launcher->runToExit(shell("true"), 3000ms);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->exitStatus, 0);
}

TEST(ChildProcessLauncherTest, OneShotOutputLargerThanAPipeIsReadWhileTheChildRuns) {
  auto launcher = makeChildProcessLauncher();
  auto output = launcher->runCapturingOutput(shell("head -c 300000 /dev/zero"), 3000ms);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->size(), 300000u);
}

TEST(ChildProcessLauncherTest, OneShotOverrunningItsLimitIsTerminatedCollectedAndGivesNothing) {
  auto launcher = makeChildProcessLauncher();
  const auto started = std::chrono::steady_clock::now();
  auto output = launcher->runCapturingOutput(shell("echo early; exec sleep 30"), 200ms);
  EXPECT_FALSE(output);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // No child is left behind, not even as a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessLauncherTest, EndingTheRunsKillsTheOneUnderWayAndRefusesLaterOnes) {
  auto launcher = makeChildProcessLauncher();
  TempDir folder;
  const auto started = folder.path() / "started";
  auto run = std::async(std::launch::async, [&] {
    return launcher->runToExit(shell("touch '" + started.string() + "'; exec sleep 600"), 600s);
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  launcher->endRuns();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run outlived its end";
  EXPECT_FALSE(run.get());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const auto later = folder.path() / "later";
  EXPECT_FALSE(launcher->runToExit(shell("touch '" + later.string() + "'"), 3000ms));
  EXPECT_FALSE(std::filesystem::exists(later));
}

TEST(ChildProcessLauncherTest, OneShotThatCannotStartGivesNothing) {
  auto launcher = makeChildProcessLauncher();
  EXPECT_FALSE(launcher->runCapturingOutput(
      ChildProcessLaunch{.executable = "/nonexistent/program", .arguments = {"program"}}, 1000ms));
}

TEST(ChildProcessLauncherTest, PseudoTerminalChildHasItsTerminalSizeAndNoOtherDescriptors) {
  // A descriptor this process leaks (no close-on-exec) must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto launcher = makeChildProcessLauncher();
  auto launched = launcher->launchOnPseudoTerminal(
      shell("stty size; ls /proc/self/fd | wc -l; test -t 0 && echo tty"), 100, 30);
  ::close(leaked);
  ASSERT_TRUE(std::holds_alternative<PseudoTerminalChild>(launched));
  const auto child = std::get<PseudoTerminalChild>(launched);
  const std::string output = readAll(child.masterFD, 10s);
  // Rows and columns; then 0, 1, 2 and the folder `ls` reads.
  EXPECT_NE(output.find("30 100"), std::string::npos) << output;
  EXPECT_NE(output.find("4\r\ntty"), std::string::npos) << output;

  pollfd exit{.fd = child.exitFD, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&exit, 1, 10000), 1);
  EXPECT_TRUE(launcher->tryReap(child.pid));
  ::close(child.masterFD);
  ::close(child.exitFD);
}

TEST(ChildProcessLauncherTest, PseudoTerminalSpawnFailureReportsTheSpawnStep) {
  auto launcher = makeChildProcessLauncher();
  auto launched = launcher->launchOnPseudoTerminal(
      ChildProcessLaunch{.executable = "/nonexistent/tmux", .arguments = {"tmux"}}, 80, 24);
  ASSERT_TRUE(std::holds_alternative<ChildLaunchFailure>(launched));
  const auto failure = std::get<ChildLaunchFailure>(launched);
  EXPECT_EQ(failure.step, ChildLaunchFailure::Step::spawn);
  EXPECT_EQ(failure.errorNumber, ENOENT);
}

}  // namespace
}  // namespace quillane
