#pragma once
// A virtual X display of the test's own (Xvfb, 1920×1080 at depth 24 unless given another
// screen, no TCP listener) on a display number that the server picks free itself, with the
// tests' recording client. Stopped by its process id when the object goes.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/spawned_process.h"

namespace quillane {

class XvfbDisplay {
 public:
  // `extraArguments` go to Xvfb, e.g. {"-extension", "MIT-SHM"} to switch shared memory off;
  // `screen` is the screen's size and depth as Xvfb's -screen takes it.
  explicit XvfbDisplay(const std::vector<std::string>& extraArguments = {},
                       const std::string& screen = "1920x1080x24") {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1",   "-screen", "0",
                                  screen, "-nolisten",  "tcp", "-noreset"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    const auto started = std::chrono::steady_clock::now();
    server_ = std::make_unique<SpawnedProcess>(argv);
    const long line = server_->waitForMatch([](const std::string& text) { return !text.empty(); });
    if (line >= 0) {
      name_ = ":" + server_->lines()[static_cast<std::size_t>(line)];
    } else {
      waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
    }
  }

  static bool installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

  bool ready() const { return !name_.empty(); }
  // For a display that is not ready: how long the server was waited for and what it is doing
  // now (ended, or its state and the kernel function it waits in), to tell a server that failed
  // from one that hangs or never got the processor.
  std::string whyNotReady() const {
    if (ready()) return {};
    std::string text =
        "Xvfb gave no display number within " + std::to_string(waited_.count()) + " ms; ";
    const std::string folder = "/proc/" + std::to_string(server_->pid());
    std::ifstream stat(folder + "/stat");
    std::string statLine;
    if (!std::getline(stat, statLine)) return text + "it has ended";
    // The state follows the parenthesised program name.
    const auto close = statLine.rfind(')');
    const std::string state = close == std::string::npos ? "?" : statLine.substr(close + 2, 1);
    if (state == "Z") return text + "it has exited";
    std::ifstream wchanFile(folder + "/wchan");
    std::string wchan;
    std::getline(wchanFile, wchan);
    return text + "it runs, state " + state + ", waiting in " + (wchan.empty() ? "-" : wchan);
  }
  // ":N"
  const std::string& name() const { return name_; }
  std::string environment() const { return "DISPLAY=" + name_; }
  pid_t serverPid() const { return server_->pid(); }

  // Starts the recording client (see tests/tools/x11_recording_client.cpp) with `arguments`
  // and waits until its window is drawn and focused; null when it does not get there.
  std::unique_ptr<SpawnedProcess> startRecorder(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{QUILLANE_X11_RECORDER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto recorder = std::make_unique<SpawnedProcess>(argv, std::vector{environment()});
    if (recorder->waitForLine("ready") < 0) return nullptr;
    return recorder;
  }

 private:
  std::unique_ptr<SpawnedProcess> server_;
  std::string name_;
  std::chrono::milliseconds waited_{0};
};

}  // namespace quillane
