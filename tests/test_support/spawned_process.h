#pragma once
// A helper program of a test (a display server, a bus, a recording client) run as a child
// process: its standard output collected line by line, its standard input writable, and on
// destruction terminated by its process id (killed when it lingers) and reaped.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quillane {

class SpawnedProcess {
 public:
  // Runs `argv` with the test's environment plus `environment` ("NAME=value", replacing
  // entries of the same name); standard error goes to the null device.
  explicit SpawnedProcess(std::vector<std::string> argv,
                          const std::vector<std::string>& environment = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      bool replaced = false;
      for (const auto& extra : environment) {
        replaced = replaced || text.substr(0, text.find('=') + 1) ==
                                   std::string_view(extra).substr(0, extra.find('=') + 1);
      }
      if (!replaced) variables.emplace_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> result;
      for (auto& text : texts) result.push_back(text.data());
      result.push_back(nullptr);
      return result;
    };
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(variables);
    const int spawned = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr,
                                       argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = 0;
      throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
    }
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
  }

  ~SpawnedProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

  // Waits until a line satisfies `match`; its index, or -1 after `timeout` or the output's end.
  template <class Match>
  long waitForMatch(Match match, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    std::size_t from = 0) {
    std::unique_lock guard(lock_);
    long found = -1;
    // Each line is looked at once: a program that writes many lines wakes this often.
    std::size_t next = from;
    changed_.wait_for(guard, timeout, [&] {
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next])) {
          found = static_cast<long>(next);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  long waitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   std::size_t from = 0) {
    return waitForMatch([&](const std::string& line) { return line == text; }, timeout, from);
  }

  void writeLine(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const auto written = ::write(input_, line.data(), line.size());
  }

 private:
  void collect(int fd) {
    char buffer[4096];
    std::string pending;
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::lock_guard guard(lock_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace quillane
