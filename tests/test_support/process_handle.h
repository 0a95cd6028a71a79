#pragma once
// A process held by a process descriptor rather than by its id. Tests start thousands of
// processes on a machine whose ids wrap at a few tens of thousands, so an id remembered for a
// while may name another process by the time it is signalled (another test's tmux server or
// display server, say). Signals sent through the descriptor reach the process it was opened on,
// or nobody once that process has ended.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <istream>
#include <string>

namespace quillane {

class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Opens a descriptor on the process that has the id now; invalid when none has it. For a
  // process that is not the caller's child, the caller checks that the opened process is the
  // one it meant (its /proc entries) while `ended()` is still false.
  explicit ProcessHandle(pid_t pid)
      : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  ~ProcessHandle() { reset(); }
  ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }

  // Whether the process has exited (a zombie not collected yet counts as exited); true for an
  // invalid handle.
  bool ended() const { return waitForEnd(std::chrono::milliseconds(0)); }

  // Waits up to `limit` for the process to exit; whether it has.
  bool waitForEnd(std::chrono::milliseconds limit) const {
    if (fd_ < 0) return true;
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
      if (ready >= 0) return ready > 0;
      if (errno != EINTR) return true;
    }
  }

  // Sends `signal` to the process itself; false when it has ended or the handle is invalid.
  bool signal(int signal) const {
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
  }

  // SIGTERM, up to `grace` for the process to exit, then SIGKILL; whether it has exited.
  bool terminate(std::chrono::milliseconds grace) const {
    if (ended()) return true;
    signal(SIGTERM);
    if (waitForEnd(grace)) return true;
    signal(SIGKILL);
    return waitForEnd(std::chrono::seconds(5));
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// Kills every process of the network namespace `name` (as `ip netns add` made it), given the
// ids that `ip netns pids` listed: each only while its id still names a process of that
// namespace, checked on a descriptor held across the check and the signal.
inline void killProcessesInNamespace(const std::string& name, std::istream& pids) {
  struct stat space {};
  if (::stat(("/run/netns/" + name).c_str(), &space) != 0) return;
  for (pid_t pid; pids >> pid;) {
    const ProcessHandle process(pid);
    struct stat net {};
    if (!process.valid() ||
        ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &net) != 0 ||
        net.st_dev != space.st_dev || net.st_ino != space.st_ino || process.ended()) {
      continue;
    }
    process.signal(SIGKILL);
  }
}

}  // namespace quillane
