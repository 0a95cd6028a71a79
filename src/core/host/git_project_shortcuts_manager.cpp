#include "core/host/git_project_shortcuts_manager.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/services/tmux_pty_controller.h"
#include "core/terminal/isolated_tmux_environment.h"
#include "platform/child_process_launcher.h"
#include "platform/host_process_info.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::size_t kMaxUnknownIdCharacters = 40;
constexpr std::string_view kUnknownProjectTitle = "Unknown project";
constexpr std::string_view kUnavailableBranch = "unavailable";
constexpr std::string_view kFallbackBranch = "main";
constexpr std::string_view kCleanTreeSummary = "Clean working tree";

const std::vector<std::string> kBranchArguments{"rev-parse", "--abbrev-ref", "HEAD"};
// Submodules are never looked into: git runs there with their own configuration, whose content
// filters the settings below do not name. On the command line, as no file can override it (a
// tracked ".gitmodules" entry "ignore = none" outweighs every configured setting).
const std::vector<std::string> kSummaryArguments{"status", "--short", "--ignore-submodules=all"};
const std::vector<std::string> kRecentCommitArguments{"log", "-n", "3", "--oneline"};
// The names of the repository's settings that name programs by a name of its own choosing.
const std::vector<std::string> kConfiguredNamesArguments{"config", "-z", "--name-only",
                                                         "--get-regexp", "^(filter|protocol)\\."};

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

// Settings that outweigh a repository's own configuration in every git run, so that inspecting
// a project starts no program: no file system monitor, no hook (the index is not written
// either), no pager, no signature check, no look into submodules' work trees (which run git
// with their own configuration; the status arguments say so too), no transport (a partial
// clone fetching what it lacks).
const std::vector<std::pair<std::string, std::string>> kFixedSafetySettings{
    {"core.fsmonitor", "false"},    {"core.hooksPath", "/dev/null"},    {"core.pager", "cat"},
    {"log.showSignature", "false"}, {"diff.ignoreSubmodules", "dirty"}, {"protocol.allow", "never"},
};

// Names of the configured settings that `git config -z --name-only` listed.
std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\0', start), text.size());
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The settings that switch off what the repository names by its own names: its content
// filters (which `git status` runs on files whose timestamps changed) and the transports it
// allows explicitly.
std::vector<std::pair<std::string, std::string>> namedSafetySettings(
    const std::vector<std::string>& configuredNames) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::set<std::string> drivers;
  for (const auto& name : configuredNames) {
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string::npos) continue;
    if (name.starts_with("filter.") && lastDot > 7) {
      drivers.insert(name.substr(7, lastDot - 7));
    } else if (name.starts_with("protocol.") && name.ends_with(".allow")) {
      settings.emplace_back(name, "never");
    }
  }
  for (const auto& driver : drivers) {
    for (const char* key : {".clean", ".smudge", ".process"}) {
      settings.emplace_back("filter." + driver + key, "");
    }
    settings.emplace_back("filter." + driver + ".required", "false");
  }
  return settings;
}

// The daemon's environment with the settings above as command-line configuration, which git
// takes from the environment as key and value apart (a name from the repository never passes
// through "key=value" parsing), and with no lock taken on the index.
std::vector<std::string> safeGitEnvironment(
    const std::vector<std::pair<std::string, std::string>>& settings) {
  EnvironmentVariables variables = currentProcessEnvironment();
  std::erase_if(variables, [](const auto& entry) {
    return entry.first.starts_with("GIT_CONFIG_KEY_") ||
           entry.first.starts_with("GIT_CONFIG_VALUE_");
  });
  variables["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    variables["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    variables["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  variables["GIT_OPTIONAL_LOCKS"] = "0";
  variables["GIT_TERMINAL_PROMPT"] = "0";
  variables["GIT_NO_LAZY_FETCH"] = "1";
  variables["GIT_PAGER"] = "cat";
  return environmentEntries(variables);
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
    result.checkedAt = options_.timeSource->now();
    return result;
  }
  result.project = *project;
  const std::string& folder = project->directoryPath;

  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    result.gitSummary = "Directory not found at " + folder;
    result.checkedAt = options_.timeSource->now();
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
  result.checkedAt = options_.timeSource->now();
  return result;
}

std::string GitProjectShortcutsManager::runSafeGit(
    const std::string& folder, const std::vector<std::string>& arguments) const {
  if (!HostProcessInfo::isExecutableFile(options_.gitPath)) return {};
  auto run = [&](const std::vector<std::string>& gitArguments,
                 const std::vector<std::pair<std::string, std::string>>& settings) {
    ChildProcessLaunch launch{
        .executable = options_.gitPath,
        .arguments = {options_.gitPath},
        .environment = safeGitEnvironment(settings),
        .workingDirectory = folder,
    };
    launch.arguments.insert(launch.arguments.end(), gitArguments.begin(), gitArguments.end());
    return launcher_->runToExit(launch, options_.gitTimeLimit);
  };
  // Reading the configuration runs nothing. No match exits with 1: no names.
  std::vector<std::pair<std::string, std::string>> settings = kFixedSafetySettings;
  const auto configured = run(kConfiguredNamesArguments, settings);
  if (!configured) return {};
  if (configured->exitStatus == 0) {
    const auto named = namedSafetySettings(nulSeparated(configured->output));
    settings.insert(settings.end(), named.begin(), named.end());
  }
  auto finished = run(arguments, settings);
  if (!finished || finished->exitStatus != 0) return {};
  std::string& output = finished->output;
  if (output.size() > kMaxGitOutputBytes) output.resize(kMaxGitOutputBytes);
  return decodingUTF8Leniently(output);
}

}  // namespace quillane
