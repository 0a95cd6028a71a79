#include "platform/program_runner.h"

#include <gtest/gtest.h>

namespace quillane {
namespace {

TEST(ProgramRunner, ReturnsTheExitStatusAndBothOutputStreamsInTheOrderWritten) {
  const auto ran = runProgramToEnd("/bin/sh", {"-c", "echo out; echo err >&2; echo more; exit 3"});
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.output, "out\nerr\nmore\n");
}

TEST(ProgramRunner, ReportsAProgramThatCannotStartOrEndsByASignal) {
  const auto missing = runProgramToEnd("/nonexistent/systemctl", {"--user"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.output, "No such file or directory");

  const auto killed = runProgramToEnd("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.status, 128 + 15);
}

// The program sees this process's environment: systemctl finds the user manager through it.
TEST(ProgramRunner, PassesThisProcesssEnvironment) {
  ::setenv("QUILLANE_PROGRAM_RUNNER_TEST", "seen", 1);
  EXPECT_EQ(
      runProgramToEnd("/bin/sh", {"-c", "printf %s \"$QUILLANE_PROGRAM_RUNNER_TEST\""}).output,
      "seen");
  ::unsetenv("QUILLANE_PROGRAM_RUNNER_TEST");
}

}  // namespace
}  // namespace quillane
