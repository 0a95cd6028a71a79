#include "core/host/git_project_shortcuts_manager.h"

#include <algorithm>
#include <system_error>

#include "core/coordinator/host_process_info.h"
#include "core/services/tmux_pty_controller.h"
#include "core/terminal/isolated_tmux_environment.h"
#include "platform/child_process_launcher.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::size_t kMaxUnknownIdCharacters = 40;
constexpr std::string_view kUnknownProjectTitle = "Unknown project";
constexpr std::string_view kUnavailableBranch = "unavailable";
constexpr std::string_view kFallbackBranch = "main";
constexpr std::string_view kCleanTreeSummary = "Clean working tree";

const std::vector<std::string> kBranchArguments{"rev-parse", "--abbrev-ref", "HEAD"};
const std::vector<std::string> kSummaryArguments{"status", "--short"};
const std::vector<std::string> kRecentCommitArguments{"log", "-n", "3", "--oneline"};

std::vector<std::string> nonEmptyLines(const std::string& text, std::size_t limit) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size() && lines.size() < limit) {
    const auto end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The visible names in the folder, in ascending byte order, the first eight; none when it
// cannot be listed.
std::vector<std::string> keyFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return {};
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > GitProjectShortcutsManager::kMaxKeyFiles) {
    names.resize(GitProjectShortcutsManager::kMaxKeyFiles);
  }
  return names;
}

std::vector<std::string> environmentEntries(const EnvironmentVariables& variables) {
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

GitProjectShortcutsManager::GitProjectShortcutsManager(
    ProjectShortcutStore store, std::shared_ptr<ChildProcessLauncher> launcher)
    : GitProjectShortcutsManager(std::move(store), std::move(launcher), Options{}) {}

GitProjectShortcutsManager::GitProjectShortcutsManager(
    ProjectShortcutStore store, std::shared_ptr<ChildProcessLauncher> launcher, Options options)
    : store_(std::move(store)),
      launcher_(launcher ? std::move(launcher) : makeChildProcessLauncher()),
      options_(std::move(options)) {}

ProjectShortcutStatusResult GitProjectShortcutsManager::executeShortcutCommand(
    const ProjectShortcutCommand& command, TmuxPTYController* tmuxController) {
  ProjectShortcutStatusResult result;
  result.gitBranch = std::string(kUnavailableBranch);

  const auto project = store_.project(command.projectId);
  if (!project) {
    result.project.id = firstGraphemeClusters(command.projectId, kMaxUnknownIdCharacters);
    result.project.title = std::string(kUnknownProjectTitle);
    result.gitSummary =
        "This project is not listed in " + store_.fileURL().string() + " on the Mac.";
    result.checkedAt = options_.clock();
    return result;
  }
  result.project = *project;
  const std::string& folder = project->directoryPath;

  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    result.gitSummary = "Directory not found at " + folder;
    result.checkedAt = options_.clock();
    return result;
  }

  const std::string branch = trimmingWhitespaceAndNewlines(runSafeGit(folder, kBranchArguments));
  const std::string summary = trimmingWhitespaceAndNewlines(runSafeGit(folder, kSummaryArguments));
  const std::string commits =
      trimmingWhitespaceAndNewlines(runSafeGit(folder, kRecentCommitArguments));
  result.recentCommits = nonEmptyLines(commits, kMaxRecentCommits);
  result.keyFiles = keyFilesIn(folder);
  if (command.action == ProjectShortcutActionKind::openTmuxWorkspace && tmuxController) {
    // What the controller captures is not part of the answer; in its gated mode it runs
    // nothing.
    tmuxController->ensureAndCaptureTmuxSession(project->defaultTmuxSession, folder);
  }

  result.directoryExists = true;
  result.gitBranch = branch.empty() ? std::string(kFallbackBranch) : branch;
  result.gitSummary = summary.empty() ? std::string(kCleanTreeSummary) : summary;
  result.tmuxSessionReady = true;
  result.checkedAt = options_.clock();
  return result;
}

std::string GitProjectShortcutsManager::runSafeGit(
    const std::string& folder, const std::vector<std::string>& arguments) const {
  if (!HostProcessInfo::isExecutableFile(options_.gitPath)) return {};
  ChildProcessLaunch launch{
      .executable = options_.gitPath,
      .arguments = {options_.gitPath},
      .environment = environmentEntries(currentProcessEnvironment()),
      .workingDirectory = folder,
  };
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  auto finished = launcher_->runToExit(launch, options_.gitTimeLimit);
  if (!finished || finished->exitStatus != 0) return {};
  std::string& output = finished->output;
  if (output.size() > kMaxGitOutputBytes) output.resize(kMaxGitOutputBytes);
  return decodingUTF8Leniently(output);
}

}  // namespace quillane
