// Linux backend of the child process launcher: openpty and posix_spawn (glibc's session,
// close-from and change-folder spawn actions), process descriptors to see a child's exit.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/child_process_launcher.h"

namespace quillane {

namespace {

// Signals whose disposition the child gets back to the default.
constexpr std::array kDefaultedSignals{SIGHUP,  SIGINT,   SIGQUIT, SIGTERM, SIGPIPE,
                                       SIGCHLD, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU,
                                       SIGALRM, SIGUSR1,  SIGUSR2};

// How long a child that overran its time limit gets after SIGTERM before SIGKILL.
constexpr int kTerminateGraceMilliseconds = 1000;

int openProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

// Null-terminated pointer arrays over strings that outlive the call.
std::vector<char*> pointerArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawn attributes and actions, released on every path.
class SpawnSetup {
 public:
  enum class Grouping { sameGroup, newGroup, newSession };

  explicit SpawnSetup(Grouping grouping) {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t defaulted;
    sigemptyset(&defaulted);
    for (int signal : kDefaultedSignals) sigaddset(&defaulted, signal);
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaulted);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (grouping == Grouping::newSession) flags |= POSIX_SPAWN_SETSID;
    if (grouping == Grouping::newGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attributes_, 0);  // a group named after the child
    }
    ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Closes every descriptor from 3 up and changes folder, after the standard ones are set.
  void finishActions(const std::string& workingDirectory) {
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!workingDirectory.empty()) {
      ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory.c_str());
    }
  }

  int spawn(pid_t& pid, const ChildProcessLaunch& launch) {
    auto argv = pointerArray(launch.arguments);
    auto envp = pointerArray(launch.environment);
    return ::posix_spawn(&pid, launch.executable.c_str(), &actions_, &attributes_, argv.data(),
                         envp.data());
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// Waits up to `milliseconds` for the process descriptor to report the exit.
bool waitForExit(int exitFD, int milliseconds) {
  pollfd entry{.fd = exitFD, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

void collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Collects the child and returns its exit status, or -1 when a signal ended it.
int collectStatus(pid_t pid) {
  int status = 0;
  pid_t result = 0;
  while ((result = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (result != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class PosixChildProcessLauncher final : public ChildProcessLauncher {
 public:
  PosixChildProcessLauncher() : endFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PosixChildProcessLauncher() override { closeIfOpen(endFD_); }
  PosixChildProcessLauncher(const PosixChildProcessLauncher&) = delete;
  PosixChildProcessLauncher& operator=(const PosixChildProcessLauncher&) = delete;

  void endRuns() override {
    ended_ = true;
    // Stays readable: every run polling it sees the end, now and later.
    const std::uint64_t one = 1;
    if (endFD_ >= 0) [[maybe_unused]]
      auto written = ::write(endFD_, &one, sizeof one);
  }

  std::variant<PseudoTerminalChild, ChildLaunchFailure> launchOnPseudoTerminal(
      const ChildProcessLaunch& launch, std::uint16_t columns, std::uint16_t rows) override {
    int master = -1;
    int slave = -1;
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0 || master < 0 || slave < 0) {
      const int error = errno;
      closeIfOpen(master);
      closeIfOpen(slave);
      return ChildLaunchFailure{ChildLaunchFailure::Step::openPseudoTerminal, error};
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::array<char, PATH_MAX> slavePath{};
    if (::ttyname_r(slave, slavePath.data(), slavePath.size()) != 0) {
      const int error = errno;
      ::close(master);
      ::close(slave);
      return ChildLaunchFailure{ChildLaunchFailure::Step::openPseudoTerminal, error};
    }

    // The child opens the terminal by name after starting its session, which makes it the
    // child's controlling terminal.
    SpawnSetup setup(SpawnSetup::Grouping::newSession);
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, slavePath.data(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 2);
    setup.finishActions(launch.workingDirectory);
    pid_t pid = 0;
    const int result = setup.spawn(pid, launch);
    ::close(slave);
    if (result != 0) {
      ::close(master);
      return ChildLaunchFailure{ChildLaunchFailure::Step::spawn, result};
    }
    const int exitFD = openProcessDescriptor(pid);
    if (exitFD < 0) {
      const int error = errno;
      ::kill(pid, SIGKILL);
      collect(pid);
      ::close(master);
      return ChildLaunchFailure{ChildLaunchFailure::Step::spawn, error};
    }
    return PseudoTerminalChild{.masterFD = master, .pid = pid, .exitFD = exitFD};
  }

  bool setWindowSize(int masterFD, std::uint16_t columns, std::uint16_t rows) override {
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    return ::ioctl(masterFD, TIOCSWINSZ, &size) == 0;
  }

  void sendSignal(int pid, int signal) override {
    if (pid > 0) ::kill(pid, signal);
  }

  bool tryReap(int pid) override {
    for (;;) {
      const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
      if (result == 0) return false;
      if (result < 0 && errno == EINTR) continue;
      return true;
    }
  }

  std::optional<std::string> runCapturingOutput(const ChildProcessLaunch& launch,
                                                std::chrono::milliseconds timeLimit) override {
    auto finished = runToExit(launch, timeLimit);
    if (!finished) return std::nullopt;
    return std::move(finished->output);
  }

  std::optional<FinishedChild> runToExit(const ChildProcessLaunch& launch,
                                         std::chrono::milliseconds timeLimit) override {
    if (ended_) return std::nullopt;
    std::array<int, 2> pipeFDs{-1, -1};
    if (::pipe2(pipeFDs.data(), O_CLOEXEC) != 0) return std::nullopt;
    // A group of its own, so that what it starts can be ended with it.
    SpawnSetup setup(SpawnSetup::Grouping::newGroup);
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), pipeFDs[1], 1);
    ::posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
    setup.finishActions(launch.workingDirectory);
    pid_t pid = 0;
    const int result = setup.spawn(pid, launch);
    ::close(pipeFDs[1]);
    const int readFD = pipeFDs[0];
    if (result != 0) {
      ::close(readFD);
      return std::nullopt;
    }
    const int exitFD = openProcessDescriptor(pid);
    if (exitFD < 0) {
      ::kill(pid, SIGKILL);
      collect(pid);
      ::close(readFD);
      return std::nullopt;
    }
    ::fcntl(readFD, F_SETFL, ::fcntl(readFD, F_GETFL) | O_NONBLOCK);

    // Output is read while the child runs, so a child that writes more than the pipe holds
    // does not stall until the time limit.
    std::string output;
    std::array<char, 65536> buffer{};
    auto drain = [&]() -> bool {  // false at the end of the output
      for (;;) {
        const ssize_t count = ::read(readFD, buffer.data(), buffer.size());
        if (count > 0) {
          output.append(buffer.data(), static_cast<std::size_t>(count));
          continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    };

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    bool exited = false;
    bool outputOpen = true;
    bool endedByCaller = false;
    while (!exited && !endedByCaller) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::array<pollfd, 3> entries{
          pollfd{.fd = exitFD, .events = POLLIN, .revents = 0},
          pollfd{.fd = outputOpen ? readFD : -1, .events = POLLIN, .revents = 0},
          pollfd{.fd = endFD_, .events = POLLIN, .revents = 0}};
      const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (entries[1].revents != 0) outputOpen = drain();
      if (entries[0].revents != 0) exited = true;
      if (entries[2].revents != 0) endedByCaller = true;
    }

    if (endedByCaller && !exited) {
      // The daemon stops: the group goes at once, without the grace of a time limit.
      ::kill(-pid, SIGKILL);
      collect(pid);
      ::close(exitFD);
      ::close(readFD);
      return std::nullopt;
    }
    if (!exited) {
      // The whole group: a child that hangs often waits on children of its own (a hook, a
      // filter, a pager), which would otherwise outlive it. The group keeps its id until its
      // last member is gone, even once the child itself is collected.
      ::kill(-pid, SIGTERM);
      waitForExit(exitFD, kTerminateGraceMilliseconds);
      ::kill(-pid, SIGKILL);
      collect(pid);
      ::close(exitFD);
      ::close(readFD);
      return std::nullopt;
    }
    const int exitStatus = collectStatus(pid);
    ::close(exitFD);
    // What the child wrote before it exited is in the pipe now. Whatever it left running (a
    // server it started, say) may still hold the pipe open, so nothing waits for its end.
    if (outputOpen) drain();
    ::close(readFD);
    return FinishedChild{.output = std::move(output), .exitStatus = exitStatus};
  }

 private:
  // Readable once the runs were ended.
  const int endFD_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::shared_ptr<ChildProcessLauncher> makeChildProcessLauncher() {
  return std::make_shared<PosixChildProcessLauncher>();
}

}  // namespace quillane
