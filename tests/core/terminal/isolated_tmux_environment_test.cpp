#include "core/terminal/isolated_tmux_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillane {
namespace {

using ::testing::UnorderedElementsAre;

TEST(IsolatedTmuxEnvironmentTest, KeepsOnlyTheListedVariablesAndSetsTheFixedOnes) {
  const EnvironmentVariables daemon{
      {"HOME", "/home/owner"},       {"USER", "owner"},
      {"LOGNAME", "owner"},          {"SHELL", "/bin/bash"},
      {"TMPDIR", "/tmp/owner"},      {"TMUX_TMPDIR", "/run/owner"},
      {"LANG", "de_DE.UTF-8"},       {"RELAY_CHANNEL_SECRET", "00ff"},
      {"TMUX", "/tmp/tmux-1/x,1,0"}, {"TMUX_PANE", "%1"},
      {"PATH", "/home/owner/bin"},   {"LD_PRELOAD", "/tmp/evil.so"},
  };
  EXPECT_THAT(
      isolatedTmuxEnvironment(daemon),
      UnorderedElementsAre("HOME=/home/owner", "USER=owner", "LOGNAME=owner", "SHELL=/bin/bash",
                           "TMPDIR=/tmp/owner", "TMUX_TMPDIR=/run/owner",
                           "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                           "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=de_DE.UTF-8",
                           "LC_CTYPE=en_US.UTF-8", "QUILLANE_REMOTE=1"));
}

TEST(IsolatedTmuxEnvironmentTest, FillsTheLocaleAndShellWhenTheDaemonHasNone) {
  EXPECT_THAT(
      isolatedTmuxEnvironment({{"LANG", ""}}),
      UnorderedElementsAre("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                           "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8",
                           "LC_CTYPE=en_US.UTF-8", "QUILLANE_REMOTE=1", "SHELL=/bin/zsh"));
}

}  // namespace
}  // namespace quillane
