#pragma once
// Runs the daemon as a per-user service of the systemd user manager: the program copied to a
// fixed place in the home folder, a user unit that starts `serve-relay --agent` at login and
// restarts it whenever it exits, its output appended to a log that the daemon rotates as it
// starts. Every outside program (systemctl, tmux) runs through `run`, so tests record and script
// them; no operation needs a running user manager to be tested.
//
// How the pieces map onto systemd:
// - loading the service is `daemon-reload` then `enable --now` (tried up to 10 times, 300 ms
//   apart); unloading is `disable --now`; restarting is `restart`; the state is `show` of the
//   unit's load and run state, main process, last exit and automatic restart count.
// - the unit's `Restart=always` with `RestartSec=5` keeps it running. It is a service of the
//   graphical session (`WantedBy=`, `PartOf=` and `After=graphical-session.target`): started
//   when the desktop starts that target, once it has imported DISPLAY into the user manager's
//   environment, and stopped with the session; never at boot or in a login without a desktop.
//   `enable --now` also starts it at once. DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS
//   and XDG_RUNTIME_DIR come from the user manager's environment.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

// A failed installation; `what()` is the text the console prints.
class LaunchAgentError : public std::runtime_error {
 public:
  LaunchAgentError(std::int32_t code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  static constexpr std::string_view domain = "LaunchAgent";
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

class LaunchAgentManager {
 public:
  struct CommandResult {
    std::int32_t status = -1;
    std::string output;
  };
  // Runs an outside program to its end: its path and arguments; its exit status (-1 when it
  // could not be started) and its standard output and error together.
  using CommandRunner =
      std::function<CommandResult(const std::string&, const std::vector<std::string>&)>;
  // Waits between the tries of loading the service.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // The fixed places in the home folder.
  struct Paths {
    std::filesystem::path binary;
    std::filesystem::path unitFile;
    std::filesystem::path logDirectory;

    static Paths forHome(const std::filesystem::path& home);
    std::filesystem::path logFile() const { return logDirectory / "companion.log"; }
    bool operator==(const Paths&) const = default;
  };

  struct Options {
    std::string relayURL;
    // False adds "--no-lan" to the daemon's arguments.
    bool directLAN = true;
    bool operator==(const Options&) const = default;
  };

  struct Status {
    bool loaded = false;
    bool running = false;
    std::optional<std::int64_t> pid;
    std::optional<std::string> lastExitCode;
    // How often the service manager restarted the daemon by itself.
    std::optional<std::int64_t> restarts;
    bool operator==(const Status&) const = default;
  };

  static constexpr std::string_view label = "com.quillane.vestrel.companion";
  static constexpr std::string_view unitName = "com.quillane.vestrel.companion.service";
  static constexpr std::string_view legacyTmuxSession = "ql-relay-daemon";
  static constexpr std::int64_t maxLogBytes = 5 * 1024 * 1024;
  static constexpr std::string_view systemctlPath = "/usr/bin/systemctl";
  static constexpr int maxEnableTries = 10;
  static constexpr std::chrono::milliseconds enableRetryWait{300};
  // The daemon's search path and language under the service manager.
  static constexpr std::string_view servicePATH =
      "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  static constexpr std::string_view serviceLANG = "C.UTF-8";

  LaunchAgentManager(std::filesystem::path home, std::string tmuxPath,
                     CommandRunner run = runCommand, Sleeper sleep = sleepFor);

  // Copies the program into place (unless it is already the installed file), writes the unit,
  // stops an older instance and the old tmux-based companion, and loads and starts the service.
  // Returns the report lines; throws LaunchAgentError, or the file system's error, on failure.
  std::vector<std::string> install(const std::filesystem::path& sourceBinary,
                                   const Options& options) const;
  // Stops and disables the service and removes the unit; the program, the log and the settings
  // stay. Never throws.
  std::vector<std::string> uninstall() const;
  // Whether the service manager restarted the service.
  bool restart() const;
  Status status() const;
  // One line on how the installed program is signed.
  std::string signatureSummary() const;
  // The unit's text.
  std::string unitText(const Options& options) const;
  // The daemon's command line under the service manager.
  std::vector<std::string> programArguments(const Options& options) const;

  // Copies a log larger than `maxBytes` to its ".1" beside it (replacing an older one) and
  // empties it in place; true when it was rotated. The log itself is never moved or replaced.
  static bool rotateLogIfNeeded(const std::filesystem::path& logFile, std::int64_t maxBytes);
  // Puts each of `fds` that writes to `logFile` in append mode, so that emptying the log in
  // place never leaves a hole before the next line written through it.
  static void appendToLogThrough(std::span<const int> fds, const std::filesystem::path& logFile);
  static CommandResult runCommand(const std::string& executable,
                                  const std::vector<std::string>& arguments);
  static void sleepFor(std::chrono::milliseconds duration);
  // Reads the output of `systemctl show` of the unit's properties (KEY=value lines).
  static Status parseSystemctlShow(std::string_view output);

  Paths paths;
  std::filesystem::path home;
  std::string tmuxPath;
  CommandRunner run;
  Sleeper sleep;

 private:
  CommandResult systemctl(std::vector<std::string> arguments) const;
  void copyBinaryIntoPlace(const std::filesystem::path& sourceBinary) const;
  bool retireLegacyCompanion() const;
};

}  // namespace quillane
