#pragma once
// A headless sway session of the test's own. Sway refuses to run as root, so it runs as a user
// made for this stack alone (a unique name, no home, removed again when the stack goes), in a
// fresh runtime folder of that user (mode 0700), software rendered, with one 1920×1080 output
// HEADLESS-1 (or the outputs HEADLESS-1, HEADLESS-2, ... set up as given) and no input devices.
// Root, as the tests and the daemon beside it run, reaches the compositor through the socket's
// absolute path. Ready once the socket is there and answers.
//
//   SwayWaylandStack stack;
//   SwayWaylandStack turned({"HEADLESS-1 resolution 1920x1080 transform 90"});
//   if (!stack.ready()) GTEST_SKIP() << stack.whyNotReady();
//   auto window = stack.startRecorder();        // the tests' Wayland client, full screen
//   daemonEnvironment = stack.environment();    // the session as the daemon sees it
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/shell_command_output.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"
#include "test_support/wayland_recorder.h"

namespace quillane {

class SwayWaylandStack {
 public:
  // One 1920×1080 output.
  static std::vector<std::string> oneOutput() { return {"HEADLESS-1 resolution 1920x1080"}; }

  // `outputs`: the outputs' settings as sway's `output` command takes them, one per output.
  explicit SwayWaylandStack(const std::vector<std::string>& outputs = oneOutput()) {
    why_ = missingPrograms();
    if (!why_.empty()) return;
    if (::geteuid() != 0) {
      why_ = "sway runs as a user of its own, which only root can make";
      return;
    }
    static std::atomic<int> stacks{0};
    user_ = "qlsway" + std::to_string(::getpid()) + "x" + std::to_string(stacks++);
    // useradd waits for nobody: another process editing the user list makes it fail at once.
    if (!eventually(
            [&] {
              return shellCommandOutput(
                         "useradd --no-create-home --user-group --home-dir "
                         "/nonexistent --shell /usr/sbin/nologin " +
                         user_ + " >/dev/null 2>&1 && echo made") == "made\n";
            },
            kStartLimit)) {
      why_ = "useradd could not make the user " + user_;
      user_.clear();
      return;
    }
    const std::string folder = runtime_.path().string();
    {
      std::ofstream config(runtime_.path() / "config");
      for (const std::string& output : outputs) config << "output " << output << "\n";
      config << "xwayland disable\n";
    }
    shellCommandOutput("chown -R " + user_ + ":" + user_ + " " + folder);
    ::chmod(folder.c_str(), 0700);
    compositor_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"setpriv", "--reuid=" + user_, "--regid=" + user_, "--init-groups",
                                 "sway", "--config", folder + "/config"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + folder, "HOME=" + folder,
                                 "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                 "WLR_LIBINPUT_NO_DEVICES=1",
                                 "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs.size())});
    if (!eventually([&] { return findSocket() && answers(); }, kStartLimit)) {
      why_ = "sway made no Wayland socket that answers within " +
             std::to_string(kStartLimit.count() / 1000) + " s";
      return;
    }
    ready_ = true;
  }

  ~SwayWaylandStack() {
    compositor_.reset();
    if (!user_.empty()) shellCommandOutput("userdel " + user_ + " >/dev/null 2>&1");
  }
  SwayWaylandStack(const SwayWaylandStack&) = delete;
  SwayWaylandStack& operator=(const SwayWaylandStack&) = delete;

  // What of the stack this machine lacks, or empty.
  static std::string missingPrograms() {
    std::string missing;
    for (const char* program : {"/usr/bin/sway", "/usr/bin/setpriv", "/usr/sbin/useradd"}) {
      if (::access(program, X_OK) != 0)
        missing += (missing.empty() ? "" : ", ") + std::string(program);
    }
    return missing.empty() ? "" : missing + " not installed (scripts/setup.sh installs them)";
  }

  bool ready() const { return ready_; }
  const std::string& whyNotReady() const { return why_; }
  // The compositor's socket by its absolute path (what WAYLAND_DISPLAY may hold).
  const std::string& socket() const { return socket_; }
  pid_t compositorPid() const { return compositor_ ? compositor_->pid() : 0; }

  // The session's variables as the daemon gets them.
  std::vector<std::string> environment() const {
    return {"WAYLAND_DISPLAY=" + socket_, "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=sway"};
  }

  // Runs a sway command (`swaymsg`) in the session; what sway answered.
  std::string command(const std::string& text) const {
    const std::string ipc = socketStartingWith("sway-ipc.");
    if (ipc.empty()) return "no sway IPC socket";
    return shellCommandOutput("swaymsg -s '" + ipc + "' '" + text + "' 2>&1");
  }

  // Starts the recording client (see tests/tools/wayland_recording_client.cpp) with `arguments`
  // and waits until its picture is on the screen; null when it does not get there.
  std::unique_ptr<SpawnedProcess> startRecorder(const std::vector<std::string>& arguments = {}) {
    return startWaylandRecorder(environment(), arguments, kStartLimit);
  }

 private:
  static constexpr std::chrono::milliseconds kStartLimit{60'000};

  // The path of the socket in the runtime folder whose name starts with `prefix`, or empty.
  std::string socketStartingWith(const std::string& prefix) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_.path(), error)) {
      if (entry.path().filename().string().starts_with(prefix) && entry.is_socket(error)) {
        return entry.path().string();
      }
    }
    return {};
  }

  bool findSocket() {
    socket_ = socketStartingWith("wayland-");
    return !socket_.empty();
  }

  bool answers() const {
    wl_display* display = wl_display_connect(socket_.c_str());
    if (!display) return false;
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return answered;
  }

  std::string user_;
  TempDir runtime_;
  std::string socket_;
  std::unique_ptr<SpawnedProcess> compositor_;
  std::string why_;
  bool ready_ = false;
};

}  // namespace quillane
