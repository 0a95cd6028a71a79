#pragma once
// An Xvfb server of the test's own on a display number the server picks itself among the free
// ones (-displayfd), without TCP, stopped by its process id. `run` starts an X client (xclip,
// say) on it and collects what it prints. Header-only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quillane {

class PrivateXvfb {
 public:
  PrivateXvfb() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3",         "-screen",
                                  "0",    "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd fd{ready[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&fd, 1, 20000) > 0) {
      char c;
      if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  ~PrivateXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

  // Runs `command` through the shell with DISPLAY set to this server, bounded to 20 s; its
  // standard output.
  std::string run(const std::string& command) const {
    std::string output;
    const std::string line = "DISPLAY=" + display_ + " timeout 20 " + command + " 2>/dev/null";
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buffer[65536];
      std::size_t count;
      while ((count = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
      ::pclose(pipe);
    }
    return output;
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// Points DISPLAY at `display` (or removes it when empty) and restores it afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* value = ::getenv("DISPLAY")) previous_ = value;
    if (display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display.c_str(), 1);
    }
  }
  ~ScopedDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace quillane
