#pragma once
// The built `quillane-remote-companion` run as its owner would run it: a child process with
// HOME set to a test folder, its standard output and error collected as they come, waits on
// what it printed and on its exit (every wait bounded), and signals. A process still running
// when the object goes is killed and reaped; a sanitizer's report in what it printed to its
// standard error (the sanitized build's) then fails the test.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quillane {

class CompanionProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // How a process ended.
  struct Exit {
    // The exit status, or -1 when a signal ended it.
    int status = -1;
    // The signal that ended it, or 0.
    int signal = 0;
  };

  // What a one-shot run printed and how it ended.
  struct Result {
    Exit exit;
    std::string out;
    std::string err;
  };

  struct Options {
    // The working folder of the child; the test's own when absent.
    std::optional<std::filesystem::path> workingDirectory;
    // Extra environment entries ("NAME=value"), in place of the test's own of the same name.
    std::vector<std::string> environment;
    // A program that runs the daemon, with its arguments ("ip netns exec NAME", say); it must
    // exec the daemon in its own process, so that the process id stays the daemon's.
    std::vector<std::string> launcher;
  };

  static std::string binary() { return QUILLANE_BINARY; }

  CompanionProcess(const std::filesystem::path& home, const std::vector<std::string>& args,
                   const Options& options = {}) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.workingDirectory) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    // The test's environment without HOME, the relay secret fallback, the tmux client's
    // server, the desktop's session type and bus, and what the options replace; then HOME and
    // the options' entries. Unless the test has a tmux socket folder or a session bus of its
    // own, the daemon's tmux servers live in the home folder and its session bus is one that
    // is not there, never the machine's.
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> environment;
    bool ownTmuxFolder = false;
    bool ownSessionBus = false;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      bool dropped = text.starts_with("HOME=") || text.starts_with("RELAY_CHANNEL_SECRET=") ||
                     text.starts_with("TMUX=") || text.starts_with("WAYLAND_DISPLAY=") ||
                     text.starts_with("XDG_SESSION_TYPE=") ||
                     text.starts_with("DBUS_SESSION_BUS_ADDRESS=");
      for (const auto& extra : options.environment) {
        dropped = dropped || nameOf(extra) == nameOf(text);
      }
      if (dropped) continue;
      ownTmuxFolder = ownTmuxFolder || text.starts_with("TMUX_TMPDIR=");
      environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    for (const auto& extra : options.environment) {
      ownTmuxFolder = ownTmuxFolder || extra.starts_with("TMUX_TMPDIR=");
      ownSessionBus = ownSessionBus || extra.starts_with("DBUS_SESSION_BUS_ADDRESS=");
      environment.push_back(extra);
    }
    if (!ownTmuxFolder) environment.push_back("TMUX_TMPDIR=" + home.string());
    if (!ownSessionBus) {
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                            (home / "no-session-bus").string());
    }

    std::vector<std::string> argv = options.launcher;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(environment);
    const int spawned = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr,
                                       argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      throw std::system_error(spawned, std::generic_category(), "posix_spawn");
    }
    outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
  }

  ~CompanionProcess() {
    if (!exit_) {
      ::kill(pid_, SIGKILL);
      reap(std::nullopt);
    }
    outReader_.join();
    errReader_.join();
    // In the sanitized build a report fails the test that ran the program, whether the report
    // ended the program, came at its exit or came before the test killed it.
    if (const auto at = sanitizerReportIn(err_)) {
      ADD_FAILURE() << "a sanitizer reported in the companion (pid " << pid_ << "):\n"
                    << err_.substr(*at);
    }
  }

  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // Runs the program to its end (killed after `timeout`) and returns what it printed.
  static Result run(const std::filesystem::path& home, const std::vector<std::string>& args,
                    const Options& options = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    CompanionProcess process(home, args, options);
    auto exit = process.waitForExit(timeout);
    if (!exit) throw std::runtime_error("the companion did not end in time");
    return Result{*exit, process.out(), process.err()};
  }

  pid_t pid() const { return pid_; }

  // The daemon's resident memory in kB, from its status file; 0 when it cannot be read.
  std::size_t residentKilobytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
  }

  std::string out() {
    std::lock_guard guard(lock_);
    return out_;
  }
  std::string err() {
    std::lock_guard guard(lock_);
    return err_;
  }

  // Waits until standard output holds `text`; false when it does not within `timeout` or the
  // process closed its output without printing it.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
      return out_.find(text) != std::string::npos || closedStreams_ == 2;
    }) && out_.find(text) != std::string::npos;
  }

  // Waits until standard output holds a whole line (ended by its line break) that starts with
  // `start`; false as for waitForOutput.
  bool waitForLineStarting(std::string_view start,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto holdsLine = [&] {
      for (std::size_t at = out_.find(start); at != std::string::npos;
           at = out_.find(start, at + 1)) {
        if ((at == 0 || out_[at - 1] == '\n') && out_.find('\n', at) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return holdsLine() || closedStreams_ == 2; }) &&
           holdsLine();
  }

  // Nothing once the process has been reaped: its id may name another process by then.
  void sendSignal(int signal) {
    if (!exit_) ::kill(pid_, signal);
  }

  // Waits for the process to end and for what it printed to be read; absent when it still runs
  // after `timeout`.
  std::optional<Exit> waitForExit(std::chrono::milliseconds timeout) {
    if (!exit_) reap(timeout);
    // Its last lines may still wait in the pipes when it has been reaped.
    if (exit_) waitForClosedOutput(timeout);
    return exit_;
  }

  // Where a sanitizer's report starts in what a program printed to its standard error, if it
  // holds one.
  static std::optional<std::size_t> sanitizerReportIn(std::string_view err) {
    std::optional<std::size_t> first;
    for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                    "runtime error: ", "SUMMARY: UndefinedBehaviorSanitizer"}) {
      const std::size_t at = err.find(marker);
      if (at == std::string_view::npos) continue;
      const std::size_t lineStart = err.rfind('\n', at);
      const std::size_t start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      if (!first || start < *first) first = start;
    }
    return first;
  }

 private:
  void collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard guard(lock_);
      into.append(buffer, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    ++closedStreams_;
    changed_.notify_all();
  }

  void waitForClosedOutput(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return closedStreams_ == 2; });
  }

  // Polls for the end of the process until `timeout` has passed; without one, blocks (for a
  // process just killed).
  void reap(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, timeout ? WNOHANG : 0);
      if (done == pid_) {
        exit_ = WIFEXITED(status) ? Exit{WEXITSTATUS(status), 0} : Exit{-1, WTERMSIG(status)};
        return;
      }
      if (done < 0 && errno != EINTR) return;
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int closedStreams_ = 0;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace quillane
