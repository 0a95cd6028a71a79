#pragma once
// Project actions over the owner's project list: whether the folder exists, its git branch,
// short status and three latest commits, its first visible entries, and for
// "OPEN_TMUX_WORKSPACE" the project's session on the isolated tmux server (which the controller
// creates only in its interactive mode). git runs with three fixed read-only argument lists,
// never with anything from the phone, each run bounded by a time limit: a run past it is
// terminated, collected and counts as failed. Holds no mutable state; each call blocks its
// thread for the git runs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/project_shortcut_store.h"
#include "core/services/project_shortcuts_manager.h"
#include "core/time/time_source.h"
#include "shared/text/date.h"

namespace quillane {

class ChildProcessLauncher;

class GitProjectShortcutsManager final : public ProjectShortcutsManager {
 public:
  struct Options {
    std::string gitPath{kGitPath};
    std::chrono::milliseconds gitTimeLimit = kGitTimeLimit;
    // Dates the results.
    std::shared_ptr<TimeSource> timeSource = TimeSource::system();
  };

  static constexpr std::string_view kGitPath = "/usr/bin/git";
  static constexpr std::chrono::milliseconds kGitTimeLimit{10000};
  static constexpr std::size_t kMaxGitOutputBytes = 65536;
  static constexpr std::size_t kMaxRecentCommits = 3;
  static constexpr std::size_t kMaxKeyFiles = 8;

  // `launcher` null: this system's.
  GitProjectShortcutsManager(ProjectShortcutStore store,
                             std::shared_ptr<ChildProcessLauncher> launcher = nullptr);
  GitProjectShortcutsManager(ProjectShortcutStore store,
                             std::shared_ptr<ChildProcessLauncher> launcher, Options options);

  ProjectShortcutStatusResult executeShortcutCommand(const ProjectShortcutCommand& command,
                                                     TmuxPTYController* tmuxController) override;

  // git's standard output in `folder` (at most the first 64 KiB, ill-formed UTF-8 replaced), or
  // "" when git is missing, cannot start, exits non-zero or overruns the time limit.
  std::string runSafeGit(const std::string& folder,
                         const std::vector<std::string>& arguments) const;

 private:
  const ProjectShortcutStore store_;
  const std::shared_ptr<ChildProcessLauncher> launcher_;
  const Options options_;
};

}  // namespace quillane
