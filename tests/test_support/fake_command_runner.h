#pragma once
// A recorded service manager for the launch agent manager: every outside program it is asked
// to run is recorded, and each command line gets the answers the test scripted for it, in
// order (the last one repeats); a command line without a script succeeds silently. The waits
// between tries are recorded instead of slept.
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/agent/launch_agent_manager.h"

namespace quillane {

class FakeCommandRunner {
 public:
  using Result = LaunchAgentManager::CommandResult;

  // `commandLine`: the program's file name and its arguments, joined by single spaces
  // ("systemctl --user restart com.quillane.vestrel.companion.service").
  void answer(const std::string& commandLine, std::vector<Result> results) {
    scripts_[commandLine] = std::deque<Result>(results.begin(), results.end());
  }

  // The command lines run so far, in the form `answer` takes.
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> waits;

  LaunchAgentManager::CommandRunner runner() {
    return [this](const std::string& executable, const std::vector<std::string>& arguments) {
      std::string line = executable.substr(executable.find_last_of('/') + 1);
      for (const auto& argument : arguments) line += " " + argument;
      calls.push_back(line);
      auto script = scripts_.find(line);
      if (script == scripts_.end() || script->second.empty()) return Result{0, ""};
      Result result = script->second.front();
      if (script->second.size() > 1) script->second.pop_front();
      return result;
    };
  }
  LaunchAgentManager::Sleeper sleeper() {
    return [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
  }

 private:
  std::map<std::string, std::deque<Result>> scripts_;
};

// Command lines of the service manager as the launch agent manager runs them.
inline const std::string kSystemctlShow =
    "systemctl --user show "
    "--property=LoadState,ActiveState,SubState,MainPID,ExecMainCode,ExecMainStatus,NRestarts "
    "com.quillane.vestrel.companion.service";
inline const std::string kSystemctlDisable =
    "systemctl --user disable --now com.quillane.vestrel.companion.service";
inline const std::string kSystemctlReload = "systemctl --user daemon-reload";
inline const std::string kSystemctlEnable =
    "systemctl --user enable --now com.quillane.vestrel.companion.service";
inline const std::string kSystemctlRestart =
    "systemctl --user restart com.quillane.vestrel.companion.service";

// What `systemctl --user` answers where no user manager runs.
inline const LaunchAgentManager::CommandResult kNoUserManager{
    1, "Failed to connect to bus: No such file or directory\n"};

// Recorded `systemctl --user show` outputs of the unit in each state.
inline const LaunchAgentManager::CommandResult kShowNotFound{
    0,
    "MainPID=0\nExecMainCode=0\nExecMainStatus=0\nNRestarts=0\nLoadState=not-found\n"
    "ActiveState=inactive\nSubState=dead\n"};
inline const LaunchAgentManager::CommandResult kShowLoadedStopped{
    0,
    "MainPID=0\nExecMainCode=0\nExecMainStatus=0\nNRestarts=0\nLoadState=loaded\n"
    "ActiveState=inactive\nSubState=dead\n"};
inline const LaunchAgentManager::CommandResult kShowRunning{
    0,
    "MainPID=4242\nExecMainCode=0\nExecMainStatus=0\nNRestarts=3\nLoadState=loaded\n"
    "ActiveState=active\nSubState=running\n"};
// Exited with status 1 and waiting for its restart.
inline const LaunchAgentManager::CommandResult kShowFailedRestarting{
    0,
    "MainPID=0\nExecMainCode=1\nExecMainStatus=1\nNRestarts=7\nLoadState=loaded\n"
    "ActiveState=activating\nSubState=auto-restart\n"};

}  // namespace quillane
