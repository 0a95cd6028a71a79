#pragma once
// The built daemon serving a wlroots desktop to a test phone: a headless sway of its own with the
// recording client full screen, the stand-in logind saying the session is unlocked, and
// `serve-relay --enable-desktop-input` on the test relay in a Wayland session (WAYLAND_DISPLAY
// the compositor's socket by its absolute path, no session bus, no X display), with the phone
// paired and its session open. Sway and the daemon take a few seconds to start: a suite shares
// one (SetUpTestSuite).
//
//   auto desktop = std::make_unique<WlrootsServedDesktop>();
//   if (!desktop->ready()) GTEST_SKIP() << desktop->whyNotReady();
//   desktop->daemon().request(desktop->phone(), payload);
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wlroots_desktop.h"
#include "test_support/eventually.h"
#include "test_support/fake_logind.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/sway_wayland_stack.h"
#include "test_support/test_phone.h"

namespace quillane {

class WlrootsServedDesktop {
 public:
  // `recorderArguments`: the recording client's options; `outputs`: sway's outputs, as
  // SwayWaylandStack takes them.
  explicit WlrootsServedDesktop(
      const std::vector<std::string>& recorderArguments = {},
      const std::vector<std::string>& outputs = SwayWaylandStack::oneOutput())
      : stack_(outputs) {
    if (!stack_.ready()) {
      why_ = stack_.whyNotReady();
      return;
    }
    recorder_ = stack_.startRecorder(recorderArguments);
    // Sway shows the window full screen a moment after its first picture.
    if (!recorder_ || !eventually([&] { return showsRecorder(); }, std::chrono::seconds(30))) {
      why_ = "the recording client's picture did not come on the screen";
      return;
    }
    // The daemon inherits the stand-in logind's bus address from this process.
    logind_.emplace();
    if (!logind_->ready()) {
      why_ = "the stand-in logind did not start";
      return;
    }
    daemon_.emplace(stack_.environment());
    if (!daemon_->serve({"--enable-desktop-input"})) {
      why_ = "the daemon did not get on the relay: " + daemonOutput();
      return;
    }
    if (!daemon_->pairAndOpenSession(phone_)) {
      why_ = "the phone could not pair: " + daemonOutput();
      return;
    }
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& whyNotReady() const { return why_; }

  SwayWaylandStack& stack() { return stack_; }
  SpawnedProcess& recorder() { return *recorder_; }
  RelayServedDaemon& daemon() { return *daemon_; }
  TestPhone& phone() { return phone_; }
  std::string daemonOutput() {
    return daemon_ && daemon_->daemon ? daemon_->daemon->out() + daemon_->daemon->err() : "";
  }

 private:
  // Whether the screen's top-left corner is the recorder's red.
  bool showsRecorder() const {
    bool red = false;
    makeWlrootsScreenCapturer(stack_.socket())->grab({0, 0, 1, 1}, [&](const ScreenImage& image) {
      red = image.pixels[0] == 0 && image.pixels[1] == 0 && image.pixels[2] == 255;
    });
    return red;
  }

  // Declared in the order they start: they stop the other way round, the daemon first.
  SwayWaylandStack stack_;
  std::unique_ptr<SpawnedProcess> recorder_;
  std::optional<FakeLogind> logind_;
  std::optional<RelayServedDaemon> daemon_;
  TestPhone phone_{"PHONE-WLROOTS", "Wlroots Phone"};
  std::string why_;
  bool ready_ = false;
};

}  // namespace quillane
