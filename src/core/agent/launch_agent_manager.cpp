#include "core/agent/launch_agent_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <thread>

#include "platform/host_process_info.h"
#include "platform/program_runner.h"
#include "shared/storage/secure_file.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryName = "quillane-remote-companion";
constexpr std::string_view kLegacyTmuxTarget = "=ql-relay-daemon";
// The properties `status` reads; `systemctl show` prints each as KEY=value.
constexpr std::string_view kShownProperties =
    "--property=LoadState,ActiveState,SubState,MainPID,ExecMainCode,ExecMainStatus,NRestarts";

// How the service manager says a main process ended (ExecMainCode): the codes of waitid.
constexpr std::string_view kExitedCode = "1";
constexpr std::string_view kKilledCode = "2";
constexpr std::string_view kDumpedCode = "3";

std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Unit files have no way to carry a control character in a value.
void requireWritableInUnit(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      throw LaunchAgentError(1, "Cannot name \"" + std::string(text) + "\" in a systemd unit");
    }
  }
}

// A value whose specifiers the service manager expands: "%" stands for itself as "%%".
std::string unitValue(std::string_view text) {
  requireWritableInUnit(text);
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word of a command line in a unit, quoted so that spaces, quotes, backslashes, "%" and "$"
// reach the program unchanged.
std::string quotedCommandWord(std::string_view text) {
  requireWritableInUnit(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string pathText(const fs::path& path) { return path.string(); }

}  // namespace

LaunchAgentManager::Paths LaunchAgentManager::Paths::forHome(const fs::path& home) {
  return Paths{
      .binary = home / ".local/bin" / kBinaryName,
      .unitFile = home / ".config/systemd/user" / unitName,
      .logDirectory = home / ".local/state/quillane-vestrel",
  };
}

LaunchAgentManager::LaunchAgentManager(fs::path homeFolder, std::string tmux, CommandRunner runner,
                                       Sleeper sleeper)
    : paths(Paths::forHome(homeFolder)),
      home(std::move(homeFolder)),
      tmuxPath(std::move(tmux)),
      run(std::move(runner)),
      sleep(std::move(sleeper)) {}

LaunchAgentManager::CommandResult LaunchAgentManager::systemctl(
    std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "--user");
  return run(std::string(systemctlPath), arguments);
}

std::vector<std::string> LaunchAgentManager::programArguments(const Options& options) const {
  std::vector<std::string> arguments{pathText(paths.binary), "serve-relay", "--agent",
                                     "--relay-url", options.relayURL};
  if (!options.directLAN) arguments.emplace_back("--no-lan");
  return arguments;
}

std::string LaunchAgentManager::unitText(const Options& options) const {
  std::string execStart;
  for (const auto& word : programArguments(options)) {
    execStart += execStart.empty() ? "" : " ";
    execStart += quotedCommandWord(word);
  }
  const std::string log = unitValue(pathText(paths.logFile()));
  return "# Written by `quillane-remote-companion agent install`; `agent uninstall` removes it.\n"
         "[Unit]\n"
         "Description=Quillane remote companion\n"
         "# A service of the graphical session: started once the desktop has put its display in\n"
         "# the user manager's environment, stopped with the session.\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         execStart +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "WorkingDirectory=" +
         unitValue(pathText(home)) +
         "\n"
         "StandardOutput=append:" +
         log +
         "\n"
         "StandardError=append:" +
         log +
         "\n"
         "# DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR come from the\n"
         "# user manager's environment, into which the desktop imports its session's before\n"
         "# graphical-session.target starts.\n"
         "Environment=\"PATH=" +
         std::string(servicePATH) + "\" \"LANG=" + std::string(serviceLANG) +
         "\"\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

void LaunchAgentManager::copyBinaryIntoPlace(const fs::path& sourceBinary) const {
  const auto program = readFileIfExists(sourceBinary);
  if (!program) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "could not read " + sourceBinary.string());
  }
  try {
    // As the stores write theirs: a temporary beside it, on disk before one rename puts it in
    // place, so a service starting meanwhile, or after a power cut, runs either the old file or
    // the new one whole; temporaries of an install killed mid-copy are removed first.
    writeFileAtomically(paths.binary, *program, 0755);
  } catch (const std::system_error& error) {
    throw LaunchAgentError(1, "Could not install the binary: " + error.code().message());
  }
}

bool LaunchAgentManager::retireLegacyCompanion() const {
  if (!HostProcessInfo::isExecutableFile(tmuxPath)) return false;
  const std::string target(kLegacyTmuxTarget);
  if (run(tmuxPath, {"has-session", "-t", target}).status != 0) return false;
  return run(tmuxPath, {"kill-session", "-t", target}).status == 0;
}

std::vector<std::string> LaunchAgentManager::install(const fs::path& sourceBinary,
                                                     const Options& options) const {
  fs::create_directories(paths.binary.parent_path());
  fs::create_directories(paths.unitFile.parent_path());
  fs::create_directories(paths.logDirectory);

  std::vector<std::string> lines;
  std::error_code notSame;
  if (fs::equivalent(sourceBinary, paths.binary, notSame)) {
    lines.push_back("Binary already in place: " + pathText(paths.binary));
  } else {
    copyBinaryIntoPlace(sourceBinary);
    lines.push_back("Installed binary: " + pathText(paths.binary));
  }
  lines.push_back(signatureSummary());

  writeFileAtomically(paths.unitFile, unitText(options), 0644);
  lines.push_back("Wrote systemd user unit: " + pathText(paths.unitFile));

  // An instance still running from an older installation stops here; whether there was one
  // does not matter.
  systemctl({"disable", "--now", std::string(unitName)});
  if (retireLegacyCompanion()) {
    lines.push_back("Stopped the old tmux-based companion (session " +
                    std::string(legacyTmuxSession) + ")");
  }

  std::string failedStep;
  CommandResult last;
  for (int attempt = 1; attempt <= maxEnableTries; ++attempt) {
    if (attempt > 1) sleep(enableRetryWait);
    failedStep = "daemon-reload";
    last = systemctl({"daemon-reload"});
    if (last.status != 0) continue;
    failedStep = "enable --now";
    last = systemctl({"enable", "--now", std::string(unitName)});
    if (last.status == 0) {
      lines.push_back("Started " + std::string(label) +
                      " (starts at login, restarted by systemd if it exits)");
      lines.push_back("Log: " + pathText(paths.logFile()));
      return lines;
    }
  }
  throw LaunchAgentError(last.status, "systemctl --user " + failedStep +
                                          " failed: " + trimmingWhitespaceAndNewlines(last.output));
}

std::vector<std::string> LaunchAgentManager::uninstall() const {
  std::vector<std::string> lines;
  if (systemctl({"disable", "--now", std::string(unitName)}).status == 0) {
    lines.push_back("Stopped " + std::string(label));
  } else {
    lines.push_back(std::string(label) + " was not running");
  }
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(paths.unitFile, ignored))) {
    fs::remove(paths.unitFile, ignored);
    lines.push_back("Removed " + pathText(paths.unitFile));
  }
  lines.push_back("Kept the binary, pairing and settings (" + pathText(paths.binary) +
                  ", ~/.config/quillane-vestrel)");
  return lines;
}

bool LaunchAgentManager::restart() const {
  return systemctl({"restart", std::string(unitName)}).status == 0;
}

LaunchAgentManager::Status LaunchAgentManager::status() const {
  const auto shown = systemctl({"show", std::string(kShownProperties), std::string(unitName)});
  if (shown.status != 0) return Status{};
  return parseSystemctlShow(shown.output);
}

std::string LaunchAgentManager::signatureSummary() const {
  return "Signature: none (programs are not code-signed on this system; nothing depends on it)";
}

LaunchAgentManager::Status LaunchAgentManager::parseSystemctlShow(std::string_view output) {
  std::map<std::string, std::string, std::less<>> values;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The first value of a property wins.
    values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  const auto value = [&](std::string_view key) -> std::string {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };

  // A unit the manager does not know is shown too, as "not-found": that is no installation.
  if (value("LoadState") != "loaded") return Status{};
  Status status{.loaded = true, .running = value("SubState") == "running"};
  if (auto pid = parseInteger(value("MainPID")); pid && *pid > 0) status.pid = pid;
  status.restarts = parseInteger(value("NRestarts"));
  const std::string code = value("ExecMainCode");
  const std::string exitStatus = value("ExecMainStatus");
  if (code == kExitedCode) {
    status.lastExitCode = exitStatus;
  } else if (code == kKilledCode) {
    status.lastExitCode = "killed by signal " + exitStatus;
  } else if (code == kDumpedCode) {
    status.lastExitCode = "dumped core on signal " + exitStatus;
  }
  return status;
}

bool LaunchAgentManager::rotateLogIfNeeded(const fs::path& logFile, std::int64_t maxBytes) {
  std::error_code error;
  const auto size = fs::file_size(logFile, error);
  if (error || size <= static_cast<std::uintmax_t>(std::max<std::int64_t>(maxBytes, 0))) {
    return false;
  }
  fs::path rotated = logFile;
  rotated += ".1";
  std::error_code removal;
  fs::remove(rotated, removal);
  std::error_code copying;
  fs::copy_file(logFile, rotated, copying);
  if (copying) {
    // A part of a copy is no copy: the log stays as it is, and a half-written copy of ours
    // goes (whatever stood in the way and could not be removed stays).
    if (!removal) fs::remove(rotated, removal);
    return false;
  }
  // Emptied in place: the service manager's descriptor keeps writing to this very file.
  fs::resize_file(logFile, 0, error);
  return !error;
}

void LaunchAgentManager::appendToLogThrough(std::span<const int> fds, const fs::path& logFile) {
  struct stat log {};
  if (::stat(logFile.c_str(), &log) != 0) return;
  for (int fd : fds) {
    struct stat target {};
    if (::fstat(fd, &target) != 0 || target.st_dev != log.st_dev || target.st_ino != log.st_ino) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) == 0) ::fcntl(fd, F_SETFL, flags | O_APPEND);
  }
}

LaunchAgentManager::CommandResult LaunchAgentManager::runCommand(
    const std::string& executable, const std::vector<std::string>& arguments) {
  auto result = runProgramToEnd(executable, arguments);
  return CommandResult{result.status, std::move(result.output)};
}

void LaunchAgentManager::sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace quillane
