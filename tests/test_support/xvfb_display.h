#pragma once
// A virtual X display of the test's own (Xvfb, 1920×1080 at depth 24, no TCP listener) on a
// display number that the server picks free itself, with the tests' recording client. Stopped
// by its process id when the object goes.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/spawned_process.h"

namespace quillane {

class XvfbDisplay {
 public:
  // `extraArguments` go to Xvfb, e.g. {"-extension", "MIT-SHM"} to switch shared memory off.
  explicit XvfbDisplay(const std::vector<std::string>& extraArguments = {}) {
    std::vector<std::string> argv{"Xvfb",         "-displayfd", "1",   "-screen", "0",
                                  "1920x1080x24", "-nolisten",  "tcp", "-noreset"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    server_ = std::make_unique<SpawnedProcess>(argv);
    const long line = server_->waitForMatch([](const std::string& text) { return !text.empty(); });
    if (line >= 0) name_ = ":" + server_->lines()[static_cast<std::size_t>(line)];
  }

  static bool installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

  bool ready() const { return !name_.empty(); }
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
};

}  // namespace quillane
