#pragma once
// Gives the test process a tmux socket folder of its own (TMUX_TMPDIR in a fresh temporary
// folder, which every tmux program the daemon starts inherits), and on destruction kills the
// tmux server on that folder's isolated socket and restores the variables. Nothing of a test's
// tmux reaches another test or the machine's own tmux. The shells tmux starts are "/bin/sh"
// with the same folder as their home, so no start-up file of the machine's user slows them or
// changes what they print. Header-only.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/terminal/live_terminal_stream.h"
#include "test_support/eventually.h"
#include "test_support/shell_command_output.h"
#include "test_support/temp_dir.h"

namespace quillane {

class IsolatedTmuxServer {
 public:
  IsolatedTmuxServer() {
    for (const char* name : kVariables) {
      const char* value = ::getenv(name);
      previous_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("TMUX_TMPDIR", folder_.path().c_str(), 1);
    ::setenv("HOME", folder_.path().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
  }
  ~IsolatedTmuxServer() {
    killServer();
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (previous_[i]) {
        ::setenv(kVariables[i], previous_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }
  IsolatedTmuxServer(const IsolatedTmuxServer&) = delete;
  IsolatedTmuxServer& operator=(const IsolatedTmuxServer&) = delete;

  static bool tmuxAvailable() {
    return LiveTerminalStream::isExecutableFile(LiveTerminalStream::tmuxExecutablePath());
  }

  // Runs tmux on the isolated socket and returns what it printed (standard error included).
  // The socket folder is named here too: code that runs later in the same process (another
  // benchmark's rig, say) may have pointed TMUX_TMPDIR elsewhere.
  std::string run(const std::string& arguments) const {
    const std::string command = "TMUX_TMPDIR='" + folder_.path().string() + "' '" +
                                LiveTerminalStream::tmuxExecutablePath() + "' -f /dev/null -L " +
                                std::string(socketName) + " " + arguments + " 2>&1";
    return shellCommandOutput(command);
  }

  void killServer() const { run("kill-server"); }

  // Whether the session is there within `patience`: a live terminal's client creates its
  // session a moment after the terminal opened.
  bool sessionExists(const std::string& session, std::chrono::milliseconds patience) const {
    return eventually(
        [&] { return run("has-session -t =" + session + ": 2>/dev/null && echo yes") == "yes\n"; },
        patience);
  }

  // The folder of the session's pane once it is `expected`, else the last one shown: tmux reads
  // it from the pane's shell, which may not run yet just after the session starts.
  std::string paneFolderOnceItIs(const std::string& session, const std::string& expected) const {
    std::string shown;
    eventually([&] {
      shown = run("display-message -p -t =" + session + ": '#{pane_current_path}'");
      return shown == expected + "\n";
    });
    return shown;
  }

  static constexpr std::string_view socketName =
      MacCompanionCoordinator::kLiveTerminalTmuxSocketName;

 private:
  static constexpr std::array<const char*, 3> kVariables{"TMUX_TMPDIR", "HOME", "SHELL"};

  TempDir folder_;
  std::vector<std::optional<std::string>> previous_;
};

}  // namespace quillane
