#pragma once
// Outside programs started as child processes: either on a pseudo-terminal of their own, whose
// master side the caller reads and writes (live terminals), or once with their output read from
// a pipe and a time limit (one-shot commands). Arguments and environment are handed over as
// they are; nothing passes through a shell.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillane {

// What to start and how.
struct ChildProcessLaunch {
  std::string executable;
  // The whole argument vector, the program's own name first.
  std::vector<std::string> arguments;
  // "NAME=value" entries; the child sees these and nothing else.
  std::vector<std::string> environment;
  // The child's current folder; empty keeps the caller's.
  std::string workingDirectory;
};

// A child running on a pseudo-terminal. The caller owns both descriptors and must close them.
struct PseudoTerminalChild {
  int masterFD = -1;
  int pid = 0;
  // Becomes readable once the child has exited; the child is not collected by that.
  int exitFD = -1;
};

// A one-shot child that ran to its end: what it wrote on standard output and how it ended.
struct FinishedChild {
  std::string output;
  // The exit status, or -1 when a signal ended it.
  int exitStatus = 0;
};

// Why a start failed: the failing step and the system error number (or the spawn result).
struct ChildLaunchFailure {
  enum class Step { openPseudoTerminal, spawn };
  Step step = Step::spawn;
  int errorNumber = 0;
};

class ChildProcessLauncher {
 public:
  virtual ~ChildProcessLauncher() = default;

  // Starts the program in a new session on a fresh pseudo-terminal of the given size, which
  // becomes its controlling terminal and its standard input, output and error. The master side
  // is close-on-exec and non-blocking. Signal dispositions are reset to their defaults and the
  // signal mask is emptied in the child; no other descriptor of this process reaches it.
  virtual std::variant<PseudoTerminalChild, ChildLaunchFailure> launchOnPseudoTerminal(
      const ChildProcessLaunch& launch, std::uint16_t columns, std::uint16_t rows) = 0;

  // Sets the window size of a pseudo-terminal through its master side; false when refused.
  virtual bool setWindowSize(int masterFD, std::uint16_t columns, std::uint16_t rows) = 0;

  virtual void sendSignal(int pid, int signal) = 0;

  // Collects the child's exit status without waiting: true when it was collected now or no
  // such child exists any more, false while it still runs.
  virtual bool tryReap(int pid) = 0;

  // Runs the program to its end, in a process group of its own, with standard input and error
  // on the null device and returns what it wrote on standard output. Absent when it could not
  // be started or was still running at the time limit; its group (it and whatever it started
  // that stayed in the group) is then sent SIGTERM and, a second later, SIGKILL, and it is
  // collected.
  virtual std::optional<std::string> runCapturingOutput(const ChildProcessLaunch& launch,
                                                        std::chrono::milliseconds timeLimit) = 0;
  // The same run, with the child's exit status beside its output.
  virtual std::optional<FinishedChild> runToExit(const ChildProcessLaunch& launch,
                                                 std::chrono::milliseconds timeLimit) = 0;

  // Ends the one-shot runs under way at once (their groups are killed and collected, and they
  // come back absent) and refuses later ones; children on a pseudo-terminal are left alone. For
  // a daemon that stops. Any thread.
  virtual void endRuns() {}
};

// The launcher of this operating system.
std::shared_ptr<ChildProcessLauncher> makeChildProcessLauncher();

}  // namespace quillane
